// The certificates TLS connections trust: OpenSSL's default paths, that is the
// system bundle, or the file SSL_CERT_FILE names, plus the directory
// SSL_CERT_DIR names when it is set. Reading and parsing a whole bundle costs
// tens of milliseconds, so with libcurl over OpenSSL it is read once, on the
// first TLS connection, into one store that every connection of the run
// shares. With another TLS library, libcurl reads the same paths itself.
// Certificate checks stay on whatever the environment says.
#pragma once

#include <optional>
#include <string>

#include <curl/curl.h>

class TrustStore {
 public:
  // Takes the paths from the environment as it is now.
  TrustStore();
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;

  // Points a new transfer handle at this store; the store must outlive the handle's transfers.
  void apply(CURL* easy);

 private:
  struct OpenSsl;
  static CURLcode on_ssl_context(CURL* easy, void* ssl_context, void* self);
  void* shared_store();

  const OpenSsl* openssl_ = nullptr;  // null: libcurl reads the paths itself
  std::optional<std::string> file_;   // SSL_CERT_FILE, else the system bundle once known
  std::optional<std::string> dir_;    // SSL_CERT_DIR
  void* store_ = nullptr;             // the X509_STORE, made on the first TLS connection
};
