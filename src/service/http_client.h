// The run's HTTP client: JSON POSTs with a bearer key, driven by the event
// loop's multi handle, so every request of a run shares one connection pool
// (HTTP/2 streams are multiplexed on one connection where the server offers it).
//
// Easy handles are pooled and reused, and the request headers are built once
// per key and shared, so a request costs little beyond its bytes. Defaults:
// user agent "tolvane/0.2.1", "Accept: */*", no "Expect: 100-continue",
// certificate checks always on against the trust store (trust_store.h), TLS
// sessions reused across the run's connections, the proxy variables that
// libcurl reads (http_proxy, https_proxy, all_proxy, no_proxy), and redirects
// followed up to 10 times, the way browsers do: a 301, 302 or 303 turns the
// POST into a GET without body, 307 and 308 repeat it. From an https address
// redirects go to https only, so nothing is ever sent in the clear; from http
// they may go to either. The key goes only to the host of the request address
// (never to a host a redirect names), and nothing here ever prints it.
//
// There is no time limit in the client: the caller's deadline timer cancels
// a request that takes too long.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "runtime/event_loop.h"
#include "service/http_types.h"
#include "service/trust_store.h"

// Told once that a request started with HttpRequest::post has its complete
// reply, whatever its status, or has failed.
struct HttpHandler {
  virtual void on_http_done(std::expected<HttpReply, HttpFailure> result) = 0;

 protected:
  ~HttpHandler() = default;
};

class HttpClient {
 public:
  // A client over `loop`, which must outlive it; the error text says why the
  // client cannot work (for "cannot start the HTTP client: {}").
  static std::expected<std::unique_ptr<HttpClient>, std::string> create(EventLoop& loop);
  // Every request must have ended or been dropped before.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  EventLoop& loop() const { return loop_; }
  // Easy handles made so far; it follows the largest number of requests in flight at once.
  std::size_t handles() const { return handles_.size(); }

 private:
  friend class HttpRequest;
  struct Handle {
    CURL* easy = nullptr;
    char error[CURL_ERROR_SIZE] = {};
  };

  HttpClient(EventLoop& loop, CURLSH* share) : loop_(loop), share_(share) {}
  // What the https service turned out to speak, as far as the pool is concerned.
  enum class Multiplexing : unsigned char { Unknown, Yes, No };

  Handle* take_handle();
  void give_back(Handle* handle);
  void use_scheme(bool secure);
  void learn_protocol(CURL* easy);
  void size_pool();
  // Whether the address is an http or https URL, or why libcurl cannot tell.
  std::expected<bool, std::string> usable_url(const std::string& url);
  curl_slist* headers_for(std::string_view api_key);

  EventLoop& loop_;
  CURLSH* share_;  // TLS sessions, so that a new connection resumes one instead of a full handshake
  TrustStore trust_;
  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<Handle*> idle_;
  std::string checked_url_;  // the last address found usable
  bool secure_ = false;      // the last request went to an https address
  Multiplexing multiplexing_ = Multiplexing::Unknown;
  long host_connections_ = 0;  // libcurl's cap on connections to one host; 0: none
  // One shared header list per key (a run has one key).
  std::vector<std::pair<std::string, curl_slist*>> header_lists_;
};

// One POST in flight. It belongs to whoever waits for the reply (for example a
// record's task) and is reused for each attempt; dropping it or cancel()
// abandons the request, and the handler is not called.
class HttpRequest final : private TransferHandler {
 public:
  HttpRequest() = default;
  ~HttpRequest() { cancel(); }
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // Starts a POST of `body` (sent as application/json) to `url`, with the
  // header "Authorization: Bearer {api_key}". handler.on_http_done runs later
  // on the loop thread. Fails at once, with nothing started and the handler
  // never called, when the request cannot be built: a key holding a byte below
  // 0x20 other than tab, or 0x7F, or an address that is no http or https URL
  // (kind Build, description "builder error", the url attached only for the
  // address case); kind Client when libcurl cannot make a handle it needs.
  // Cancels a request this object still had in flight.
  std::expected<void, HttpFailure> post(HttpClient& client, const std::string& url,
                                        std::string_view api_key, std::string body,
                                        HttpHandler& handler);
  void cancel();
  bool active() const { return handle_ != nullptr; }

 private:
  friend class HttpClient;  // installs the callbacks on new handles
  void on_transfer_done(CURLcode result) override;
  HttpFailure failure_of(CURLcode result) const;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);

  HttpClient* client_ = nullptr;
  HttpClient::Handle* handle_ = nullptr;  // set while in flight
  HttpHandler* handler_ = nullptr;
  std::string body_;  // libcurl reads it in place while the request is in flight
  HttpReply reply_;
  bool headers_complete_ = false;  // the reply's status and headers have all arrived
};
