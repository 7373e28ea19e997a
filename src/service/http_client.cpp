#include "service/http_client.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "runtime/curl_library.h"

namespace {

// Why no request can be made, at the start of a run or later in it.
constexpr const char* kNoTransferHandle = "libcurl cannot make a transfer handle";

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// A key is a header value only without control bytes (tab aside) and DEL;
// anything else could end the header early or smuggle another one in.
bool header_value_ok(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// libcurl's own limit of requests on one HTTP/2 connection (its default,
// set anyway because the pool is sized by it).
constexpr long kStreamsPerConnection = 100;

HttpFailure build_failure(std::string url) {
  return HttpFailure{HttpFailure::Kind::Build, std::move(url), std::string(kBuilderError)};
}

}  // namespace

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(EventLoop& loop) {
  if (auto ready = init_curl_once(); !ready) {
    return std::unexpected(ready.error());
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if ((info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected(fmt::format("libcurl {} was built without TLS", info->version));
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr || curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
    curl_share_cleanup(share);
    return std::unexpected(std::string("libcurl cannot share TLS sessions"));
  }
  auto client = std::unique_ptr<HttpClient>(new HttpClient(loop, share));
  curl_multi_setopt(loop.multi(), CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
  // One handle up front, so a libcurl that cannot make handles fails here rather than per record.
  Handle* first = client->take_handle();
  if (first == nullptr) {
    return std::unexpected(std::string(kNoTransferHandle));
  }
  client->give_back(first);
  return client;
}

HttpClient::~HttpClient() {
  for (auto& handle : handles_) {
    curl_easy_cleanup(handle->easy);
  }
  for (auto& [key, list] : header_lists_) {
    curl_slist_free_all(list);
  }
  curl_share_cleanup(share_);  // after the handles: libcurl refuses while one still uses it
}

HttpClient::Handle* HttpClient::take_handle() {
  if (!idle_.empty()) {
    Handle* handle = idle_.back();
    idle_.pop_back();
    return handle;
  }
  auto handle = std::make_unique<Handle>();
  handle->easy = curl_easy_init();
  if (handle->easy == nullptr) {
    return nullptr;
  }
  // Everything that is the same for every request is set once per handle;
  // libcurl keeps it across transfers.
  CURL* easy = handle->easy;
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "tolvane/0.2.1");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  trust_.apply(easy);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpRequest::on_body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpRequest::on_header);
  handles_.push_back(std::move(handle));
  // Room for every handle among the idle ones: giving one back happens when a
  // request is dropped, in a destructor, and must not need memory.
  idle_.reserve(handles_.size());
  size_pool();
  return handles_.back().get();
}

void HttpClient::give_back(Handle* handle) { idle_.push_back(handle); }

void HttpClient::use_scheme(bool secure) {
  if (secure != secure_) {
    secure_ = secure;
    size_pool();
  }
}

void HttpClient::learn_protocol(CURL* easy) {
  if (!secure_ || multiplexing_ != Multiplexing::Unknown) {
    return;
  }
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  if (version == 0) {
    return;  // no reply came over a connection
  }
  multiplexing_ = version >= CURL_HTTP_VERSION_2_0 ? Multiplexing::Yes : Multiplexing::No;
  size_pool();
}

void HttpClient::size_pool() {
  CURLM* multi = loop_.multi();
  const long handles = static_cast<long>(handles_.size());
  // libcurl's own cap follows the handles inside the multi handle at the
  // moment, and ours leave it between requests; it would close connections
  // that the next requests need. One idle connection per handle is kept.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, handles);
  // A request that finds every HTTP/2 connection full makes libcurl open a
  // connection of its own, even while others it is opening will have room: a
  // burst of 1000 requests opened 900 TLS connections. So over https, until
  // the service turns out to speak HTTP/1.1 only, the connections to a host
  // are capped at what the requests in flight need over HTTP/2, plus one;
  // libcurl holds a request back until a stream is free. Plain http never
  // multiplexes and has no cap.
  const long cap = secure_ && multiplexing_ != Multiplexing::No
                       ? (handles + kStreamsPerConnection - 1) / kStreamsPerConnection + 1
                       : 0;
  if (cap != host_connections_) {
    host_connections_ = cap;
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, cap);
  }
}

std::expected<bool, std::string> HttpClient::usable_url(const std::string& url) {
  if (url == checked_url_) {
    return true;
  }
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    // libcurl's failure, not the address's: no address could be checked.
    return std::unexpected(std::string(kNoUrlHandle));
  }
  bool usable = false;
  char* scheme = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    usable = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (usable) {
    checked_url_ = url;
  }
  return usable;
}

curl_slist* HttpClient::headers_for(std::string_view api_key) {
  for (const auto& [key, list] : header_lists_) {
    if (key == api_key) {
      return list;
    }
  }
  if (!header_value_ok(api_key)) {
    return nullptr;
  }
  const std::string authorization = fmt::format("Authorization: Bearer {}", api_key);
  curl_slist* list = nullptr;
  for (const char* line : {"Content-Type: application/json", authorization.c_str(),
                           // An empty value removes the header libcurl would add: waiting
                           // for "100 Continue" costs a round trip on every larger body.
                           "Expect:"}) {
    curl_slist* longer = curl_slist_append(list, line);
    if (longer == nullptr) {
      curl_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  header_lists_.emplace_back(std::string(api_key), list);
  return list;
}

std::expected<void, HttpFailure> HttpRequest::post(HttpClient& client, const std::string& url,
                                                   std::string_view api_key, std::string body,
                                                   HttpHandler& handler) {
  cancel();
  const auto usable = client.usable_url(url);
  if (!usable) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Client, url, usable.error()});
  }
  if (!*usable) {
    return std::unexpected(build_failure(url));
  }
  curl_slist* headers = client.headers_for(api_key);
  if (headers == nullptr) {
    return std::unexpected(build_failure({}));
  }
  const bool secure = is_https(url);
  client.use_scheme(secure);
  HttpClient::Handle* handle = client.take_handle();
  if (handle == nullptr) {
    return std::unexpected(HttpFailure{HttpFailure::Kind::Client, url, kNoTransferHandle});
  }
  body_ = std::move(body);
  reply_ = HttpReply{};
  headers_complete_ = false;
  handle->error[0] = '\0';
  CURL* easy = handle->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Over TLS, new requests wait for a connection that is still negotiating
  // HTTP/2 and share it, instead of each opening one of its own. Plain http
  // has no such negotiation: waiting would hold every request back until the
  // first reply is in.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT, secure ? 1L : 0L);
  // A redirect to a plain address is refused before anything is sent there;
  // libcurl reports it as an unsupported protocol, a connection failure.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(this));
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(this));
  if (auto started = client.loop().start_transfer(easy, *this); !started) {
    client.give_back(handle);
    return std::unexpected(HttpFailure{HttpFailure::Kind::Other, url, started.error()});
  }
  client_ = &client;
  handle_ = handle;
  handler_ = &handler;
  return {};
}

void HttpRequest::cancel() {
  if (handle_ == nullptr) {
    return;
  }
  client_->loop().cancel_transfer(handle_->easy);
  client_->give_back(handle_);
  handle_ = nullptr;
  body_ = std::string();
}

void HttpRequest::on_transfer_done(CURLcode result) {
  std::expected<HttpReply, HttpFailure> outcome;
  long status = 0;
  curl_easy_getinfo(handle_->easy, CURLINFO_RESPONSE_CODE, &status);
  client_->learn_protocol(handle_->easy);
  if (result == CURLE_OK) {
    reply_.status = status;
    outcome = std::move(reply_);
  } else if (headers_complete_ && status >= 400) {
    // An error reply whose body broke off is still that status: it is judged
    // by its status and headers, with no body.
    reply_.status = status;
    reply_.body.clear();
    outcome = std::move(reply_);
  } else {
    outcome = std::unexpected(failure_of(result));
  }
  client_->give_back(handle_);
  handle_ = nullptr;
  body_ = std::string();
  reply_ = HttpReply{};
  headers_complete_ = false;
  // Last: the handler may start the next attempt on this very object.
  handler_->on_http_done(std::move(outcome));
}

HttpFailure HttpRequest::failure_of(CURLcode result) const {
  HttpFailure failure;
  // A connection that the system gave up on is a timeout too. The system's
  // error number is looked at only for the codes that set it anew.
  long os_error = 0;
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR) {
    curl_easy_getinfo(handle_->easy, CURLINFO_OS_ERRNO, &os_error);
  }
  const bool timed_out = result == CURLE_OPERATION_TIMEDOUT || os_error == ETIMEDOUT;
  failure.kind = timed_out ? HttpFailure::Kind::TimedOut : HttpFailure::Kind::Other;
  char* url = nullptr;
  if (curl_easy_getinfo(handle_->easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
    failure.url = url;
  }
  failure.description = handle_->error[0] != '\0' ? std::string(handle_->error)
                                                  : std::string(curl_easy_strerror(result));
  return failure;
}

std::size_t HttpRequest::on_body(char* data, std::size_t, std::size_t count, void* self) {
  static_cast<HttpRequest*>(self)->reply_.body.append(data, count);
  return count;
}

std::size_t HttpRequest::on_header(char* data, std::size_t, std::size_t count, void* self) {
  auto* request = static_cast<HttpRequest*>(self);
  auto& headers = request->reply_.headers;
  const std::string_view line(data, count);
  if (line.starts_with("HTTP/")) {
    // A new status line: the headers of an earlier response (a redirect, a
    // "100 Continue") belong to that response, not to the reply.
    headers.clear();
    request->headers_complete_ = false;
    return count;
  }
  if (request->headers_complete_) {
    // Trailer fields after a chunked body: only the headers before the body count.
    return count;
  }
  if (line == "\r\n" || line == "\n") {
    request->headers_complete_ = true;  // the blank line that ends the headers
    return count;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!headers.empty() && !trim(line).empty()) {
      // A folded line continues the previous header's value.
      headers.back().second += ' ';
      headers.back().second += trim(line);
    }
    return count;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return count;  // the blank line that ends the headers
  }
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  return count;
}
