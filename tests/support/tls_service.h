// A loopback HTTPS decision service for the end-to-end tests: nginx, started
// in a temporary directory with a throwaway certificate authority that the
// openssl tool makes at start (no key is ever kept). One port speaks HTTP/2
// (128 streams per connection) and HTTP/1.1, the other HTTP/1.1 only. Paths,
// under https://localhost:{port}:
//   /api/v1/mardel       answers 200 with the reply body given
//   /moved/v1/mardel     307 to /api/v1/mardel on the same port
//   /twice/v1/mardel     307 to /moved/v1/mardel on the same port
//   /redirect/v1/mardel  307 to the plain http service given, + "/v1/mardel"
//   /proxy/v1/mardel     passed on to the plain http service given, + "/v1/mardel"
// The server certificate names "localhost" only, so 127.0.0.1 does not match it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "process.h"

class TlsService {
 public:
  enum class Protocol { Http2, Http1 };

  // Throws std::runtime_error with the reason when nginx or openssl cannot
  // be found or the service does not come up.
  TlsService(std::string reply_body, std::string plain_service);
  ~TlsService();
  TlsService(const TlsService&) = delete;
  TlsService& operator=(const TlsService&) = delete;

  int port(Protocol protocol) const { return protocol == Protocol::Http2 ? http2_port_ : http1_port_; }
  // "https://localhost:{port}".
  std::string base_url(Protocol protocol) const;

  // The authority that signed the server certificate, as a file and as a
  // directory named by subject hash (the form SSL_CERT_DIR reads).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_dir() const { return ca_dir_; }
  // An authority that signed nothing here.
  const std::string& other_ca_file() const { return other_ca_file_; }

  // Requests and distinct connections the port has served so far; requests()
  // first waits (up to 10 s) for the log to show `at_least` of them.
  std::size_t requests(Protocol protocol, std::size_t at_least = 0) const;
  std::size_t connections(Protocol protocol) const;

 private:
  void make_certificates();
  bool start_nginx(const std::string& reply_body, const std::string& plain_service);
  void stop_nginx();

  TempDir dir_;
  std::string ca_file_, ca_dir_, other_ca_file_;
  int http2_port_ = 0;
  int http1_port_ = 0;
  pid_t nginx_ = -1;
};
