#include "mock_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <httplib.h>

namespace {

// Compares header names without regard to case. The size check first means strncasecmp covers both
// names whole.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Just enough JSON to find the record inside a decision request: members of
// an object by name, and string values decoded.
class JsonScan {
 public:
  // Keeps a view, so the text must outlive the scanner. pos_ only moves forward.
  explicit JsonScan(std::string_view text) : text_(text) {}

  // The raw text of member `key` of the object that `text` holds.
  std::optional<std::string_view> member(std::string_view key) {
    // Reads the members in order, skipping each value. For {"a":1,"state":{"x":2}} and key "state"
    // it returns {"x":2} as raw text. A closing brace before the key makes take(',') fail, so an
    // absent key and malformed input both give nullopt.
    skip_space();
    if (!take('{')) {
      return std::nullopt;
    }
    while (true) {
      skip_space();
      auto name = string();
      skip_space();
      if (!name || !take(':')) {
        return std::nullopt;
      }
      skip_space();
      const std::size_t start = pos_;
      if (!skip_value()) {
        return std::nullopt;
      }
      // The first member with the name wins.
      if (*name == key) {
        return text_.substr(start, pos_ - start);
      }
      skip_space();
      if (!take(',')) {
        return std::nullopt;
      }
    }
  }

  // Decodes the JSON string at the current position.
  std::optional<std::string> string() {
    // The position must be on the opening quote. Text that ends before a closing quote gives
    // nullopt.
    if (!take('"')) {
      return std::nullopt;
    }
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) {
        return std::nullopt;
      }
      const char escape = text_[pos_++];
      switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto unit = hex4();
          if (!unit) {
            return std::nullopt;
          }
          std::uint32_t code = *unit;
          if (code >= 0xD800 && code < 0xDC00 && text_.substr(pos_, 2) == "\\u") {
            pos_ += 2;
            auto low = hex4();
            if (!low) {
              return std::nullopt;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: out += escape;
      }
    }
    return std::nullopt;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // A string value is decoded just to skip it. Any other value runs up to a comma or closing
  // bracket at depth zero, counting nested brackets, with strings inside skipped whole so their
  // brackets do not count.
  bool skip_value() {
    if (pos_ >= text_.size()) {
      return false;
    }
    if (text_[pos_] == '"') {
      return string().has_value();
    }
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        if (!string()) {
          return false;
        }
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) {
          return true;
        }
        --depth;
      } else if (c == ',' && depth == 0) {
        return true;
      }
      ++pos_;
    }
    return depth == 0;
  }
  // Four hex digits, most significant first: "00e9" gives 0xE9. Fewer than four characters, or a
  // character that is not a hex digit, gives nullopt.
  std::optional<std::uint32_t> hex4() {
    if (pos_ + 4 > text_.size()) {
      return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }
  // One to four bytes, by range. For example, 0xE9 becomes 0xC3 0xA9: 0xC0 | (0xE9 >> 6) and 0x80
  // | (0xE9 & 0x3F).
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::string_view> state_of(const MockRequest& request) {
  return JsonScan(request.body).member("state");
}

// Only a state that is an object has fields. A missing member, or one that is not a string, gives
// nullopt.
std::optional<std::string> file_field(const MockRequest& request, std::string_view key) {
  auto state = state_of(request);
  if (!state || state->empty() || state->front() != '{') {
    return std::nullopt;
  }
  auto raw = JsonScan(*state).member(key);
  if (!raw) {
    return std::nullopt;
  }
  return JsonScan(*raw).string();
}

}  // namespace

// The first header whose name matches without regard to case.
std::optional<std::string> MockRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

MockService::MockService(MockHandler handler, std::size_t threads)
    : server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  // The pool size limits how many requests are handled at once.
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Clients keep their connections for the whole test: no cap on the requests per connection.
  server_->set_keep_alive_max_count(1000000);
  // Without it, the reply's separate writes meet delayed acknowledgements: 40 ms a request.
  server_->set_tcp_nodelay(true);
  // Copies the server's request into a MockRequest. With no content type, the body is set as is,
  // so set_content adds no Content-Type header.
  auto serve_any = [this](const httplib::Request& in, httplib::Response& out) {
    MockRequest request;
    request.method = in.method;
    request.path = in.path;
    request.target = in.target;
    request.body = in.body;
    request.remote_port = in.remote_port;
    for (const auto& [name, value] : in.headers) {
      // The server files its own notes about the connection among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(name, value);
    }
    MockReply reply;
    serve(request, reply);
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) {
      out.set_header(name, value);
    }
    if (reply.content_type.empty()) {
      out.body = std::move(reply.body);
    } else {
      out.set_content(reply.body, reply.content_type.c_str());
    }
  };
  // The pattern matches every path.
  server_->Post(".*", serve_any);
  server_->Get(".*", serve_any);
  server_->Put(".*", serve_any);
  int listening = -1;
  // The socket-options hook sees the listening descriptor when bind creates it, and keeps it for
  // the listen() below.
  server_->set_socket_options([&listening](int socket) {
    httplib::default_socket_options(socket);
    listening = socket;
  });
  // Picks a free port on the loopback address.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0 || listening < 0) {
    throw std::runtime_error("the mock service cannot listen on 127.0.0.1");
  }
  // The server's own backlog is a handful of connections; a client opening a
  // hundred at once would see its connection attempts dropped and retried
  // after a second, two, four. Listening again only raises the backlog.
  ::listen(listening, 1024);
  // listener_done_ lets the wait below end even if the listener returns without ever running.
  listener_ = std::thread([this] {
    server_->listen_after_bind();
    listener_done_ = true;
  });
  // stop() does nothing until the server runs, so a mock stopped right away
  // would leave its listener waiting forever.
  while (!server_->is_running() && !listener_done_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

MockService::~MockService() {
  // Held requests are released first, so their handler threads return and stop() and join() can
  // finish.
  release_hangs();
  server_->stop();
  listener_.join();
}

// The index is the count of requests before this one. The handler is copied under the lock, so
// set_handler cannot change a call under way. It runs outside the lock, so a blocking handler such
// as gather_first's does not stop other requests from arriving.
void MockService::serve(const MockRequest& incoming, MockReply& reply) {
  MockHandler handler;
  MockRequest request = incoming;
  {
    std::lock_guard lock(mutex_);
    request.index = requests_.size();
    request.arrived = std::chrono::steady_clock::now();
    requests_.push_back(request);
    ++in_flight_;
    peak_in_flight_ = std::max(peak_in_flight_, in_flight_);
    handler = handler_;
  }
  reply = handler(request);
  if (reply.after) {
    {
      std::lock_guard lock(mutex_);
      // A gate that arrives after release_hangs is opened at once, so it never holds.
      if (releasing_) reply.after->open();
      holding_.push_back(reply.after);
    }
    reply.after->wait();
  }
  {
    std::unique_lock lock(mutex_);
    if (reply.hang) {
      // A hang ends only on release, and a delay ends at its time or on release, whichever comes
      // first. in_flight_ drops only after the wait, so a held request still counts as in flight.
      released_.wait(lock, [this] { return releasing_; });
    } else if (reply.delay.count() > 0) {
      released_.wait_for(lock, reply.delay, [this] { return releasing_; });
    }
    --in_flight_;
  }
}

// Once set, releasing_ stays set. The gates are swapped out under the lock and opened outside it.
void MockService::release_hangs() {
  std::vector<std::shared_ptr<Gate>> holding;
  {
    std::lock_guard lock(mutex_);
    releasing_ = true;
    holding.swap(holding_);
  }
  released_.notify_all();
  for (const auto& gate : holding) gate->open();
}

std::string MockService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Only requests that arrive afterwards see the new handler.
void MockService::set_handler(MockHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<MockRequest> MockService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t MockService::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t MockService::peak_in_flight() const {
  std::lock_guard lock(mutex_);
  return peak_in_flight_;
}

std::size_t MockService::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

// answers and usage go in as raw JSON text, so "[1]" gives {"answers":[1]}. An empty usage leaves
// out that member. The doubled braces are literal braces in fmt.
MockReply answer_reply(std::string_view answers, std::string_view usage) {
  MockReply reply;
  reply.body = usage.empty() ? fmt::format(R"({{"answers":{}}})", answers)
                             : fmt::format(R"({{"answers":{},"usage":{}}})", answers, usage);
  return reply;
}

MockReply status_reply(int status, std::string_view body, std::optional<std::string> retry_after) {
  MockReply reply;
  reply.status = status;
  reply.body = std::string(body);
  if (retry_after) {
    reply.headers.emplace_back("Retry-After", std::move(*retry_after));
  }
  return reply;
}

MockReply hang_reply() {
  MockReply reply;
  reply.hang = true;
  return reply;
}

// Requests whose index falls in [after, after + count) each wait until count of them have arrived,
// then all go on to `then` together. With count 3 and after 1, requests 1 to 3 wait and the others
// pass straight through. Copies of the returned handler share one count.
MockHandler gather_first(std::size_t count, MockHandler then, std::size_t after) {
  struct Gathering {
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
  };
  auto gathering = std::make_shared<Gathering>();
  return [count, after, gathering, then = std::move(then)](const MockRequest& request) {
    if (request.index >= after && request.index - after < count) {
      std::unique_lock lock(gathering->mutex);
      ++gathering->count;
      gathering->arrived.notify_all();
      if (!gathering->arrived.wait_for(lock, std::chrono::seconds(60),
                                       [&] { return gathering->count >= count; })) {
        // After 60 s the count is marked complete, so the requests still to come do not wait.
        gathering->count = count;  // given up: the requests still to come wait no more
      }
    }
    return then(request);
  };
}

// A state that is an object gives its "content" field, a string gives its decoded text, and
// anything else gives an empty string.
std::string record_text(const MockRequest& request) {
  auto state = state_of(request);
  if (!state || state->empty()) {
    return {};
  }
  if (state->front() == '{') {
    return file_field(request, "content").value_or("");
  }
  return JsonScan(*state).string().value_or("");
}

std::optional<std::string> record_path(const MockRequest& request) { return file_field(request, "path"); }

MockHandler answer_by_record(std::function<std::string(const std::string&)> answers_for, std::string usage) {
  return [answers_for = std::move(answers_for), usage = std::move(usage)](const MockRequest& request) {
    return answer_reply(answers_for(record_text(request)), usage);
  };
}

MockHandler reply_sequence(std::vector<MockReply> replies) {
  return [replies = std::move(replies)](const MockRequest& request) {
    // Past the end, the last reply repeats: with three replies, request 5 gets replies[2].
    return replies.at(std::min(request.index, replies.size() - 1));
  };
}

std::string refused_url() {
  // Bound but never listening: every connection to the port is refused, and
  // the socket stays open for the life of the process, so no other test
  // running beside this one can take the port and answer in its place.
  static const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot reserve a port on 127.0.0.1");
    }
    return static_cast<int>(ntohs(address.sin_port));
  }();
  return fmt::format("http://127.0.0.1:{}", port);
}
