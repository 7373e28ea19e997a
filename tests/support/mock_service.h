// A scriptable stand-in for the decision service on 127.0.0.1, for tests that
// must never touch the internet. Each test gives it a handler from the request
// (its body and its index in arrival order) to a reply (status, headers, body,
// a gate to wait behind, a hang), and afterwards reads back what arrived: bodies
// byte for byte, headers, and how many requests were in flight at once. Tests
// order events by gates (a handler opens one when its request arrives, a reply
// waits behind one), never by delays that a busy machine can outlast.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gate.h"

namespace httplib {
class Server;
}

// One request as the mock received it.
struct MockRequest {
  std::size_t index = 0;  // 0 for the first request the mock received
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // the request target as sent: path and query, still encoded
  std::string body;
  // Headers as sent (names as received); the server's own bookkeeping entries are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = 0;  // tells the client's connections apart
  std::chrono::steady_clock::time_point arrived;  // when the mock had read it whole

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// What the mock answers.
struct MockReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  std::vector<std::pair<std::string, std::string>> headers;  // more headers, e.g. Retry-After
  std::shared_ptr<Gate> after;         // when set, held until this gate opens
  std::chrono::milliseconds delay{0};  // waited before answering (after the gate)
  bool hang = false;                   // never answer; the request waits until the mock stops
};

using MockHandler = std::function<MockReply(const MockRequest&)>;

class MockService {
 public:
  // Listens on 127.0.0.1 at a free port with `threads` connection threads (each
  // open connection holds one, so this bounds the connections served at once).
  explicit MockService(MockHandler handler, std::size_t threads = 256);
  // Releases every held, hanging or delayed request and stops listening.
  ~MockService();
  MockService(const MockService&) = delete;
  MockService& operator=(const MockService&) = delete;

  // "http://127.0.0.1:{port}", to be given as the base address.
  std::string base_url() const;
  int port() const { return port_; }

  void set_handler(MockHandler handler);
  // Copies of every request received so far, in arrival order.
  std::vector<MockRequest> requests() const;
  std::size_t request_count() const;
  std::size_t peak_in_flight() const;
  std::size_t in_flight() const;
  // Ends the hangs and delays now and opens the gates that replies wait
  // behind (they answer as their replies say, to clients that are most likely
  // gone) without stopping the server.
  void release_hangs();

 private:
  void serve(const MockRequest& request, MockReply& reply);

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  std::atomic<bool> listener_done_ = false;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;  // guarded by mutex_
  MockHandler handler_;     // guarded by mutex_
  std::vector<std::shared_ptr<Gate>> holding_;  // gates that replies wait behind; guarded by mutex_
  std::vector<MockRequest> requests_;
  std::size_t in_flight_ = 0;
  std::size_t peak_in_flight_ = 0;
};

// A 200 reply whose body carries `answers` (a JSON text, sent unchanged) and,
// when given, a "usage" value (also a JSON text).
MockReply answer_reply(std::string_view answers, std::string_view usage = {});

// A refusal or error reply with an optional Retry-After value and body.
MockReply status_reply(int status, std::string_view body = {},
                       std::optional<std::string> retry_after = std::nullopt);

// A reply that never comes.
MockReply hang_reply();

// The record a decision request carries: the text of a text record, or the
// content of a file record. Empty when the body holds no "state".
std::string record_text(const MockRequest& request);
// The path of a file record's "state", if it is one.
std::optional<std::string> record_path(const MockRequest& request);

// Answers every request through `answers_for(record text)`, which returns the
// answers JSON text; `usage` is added to every reply when not empty.
MockHandler answer_by_record(std::function<std::string(const std::string&)> answers_for,
                             std::string usage = {});

// Gives replies[i] to the request with index i, and the last one to every later request.
MockHandler reply_sequence(std::vector<MockReply> replies);

// Holds each of the `count` requests that follow the first `after` until all
// of them have arrived, then answers every request through `then`: tests of
// how many requests overlap see the full overlap however slow the machine is.
// (After a minute it gives up waiting and lets every request through, so that
// a test gone wrong fails instead of hanging.)
MockHandler gather_first(std::size_t count, MockHandler then, std::size_t after = 0);

// An address on 127.0.0.1 where nothing listens, and nothing will while the test runs.
std::string refused_url();
