#include "service/http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "allocation_failure.h"
#include "mock_service.h"
#include "scoped_env.h"
#include "tls_service.h"

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;
using Result = std::expected<HttpReply, HttpFailure>;

constexpr std::string_view key = "sk-test-0123456789";

// Keeps every result it is handed, in order.
struct Collector : HttpHandler {
  std::vector<Result> results;
  void on_http_done(Result result) override { results.push_back(std::move(result)); }
};

struct Fixture {
  std::unique_ptr<EventLoop> loop = EventLoop::create().value();
  std::unique_ptr<HttpClient> client = HttpClient::create(*loop).value();

  // Runs the loop until `done`; waking at least every 10 ms, since some
  // conditions change on the mock's threads. False after a minute, which only
  // a test gone wrong takes.
  bool run_until(const std::function<bool()>& done) {
    struct Tick : TimerHandler {
      void on_timer(Timer&) override {}
    } tick;
    Timer timer;
    const Clock::time_point give_up = Clock::now() + 60s;
    while (!done()) {
      if (Clock::now() > give_up) {
        return false;
      }
      timer.start(*loop, Clock::now() + 10ms, tick);
      loop->run_once();
    }
    return true;
  }

  Result post_one(const std::string& url, std::string body = "{}", std::string_view api_key = key) {
    Collector collector;
    HttpRequest request;
    auto started = request.post(*client, url, api_key, std::move(body), collector);
    if (!started) {
      return std::unexpected(started.error());
    }
    EXPECT_TRUE(run_until([&] { return !collector.results.empty(); }));
    EXPECT_EQ(collector.results.size(), 1u);
    return std::move(collector.results.front());
  }
};

std::optional<std::string> header_of(const HttpReply& reply, std::string_view name) {
  for (const auto& [header, value] : reply.headers) {
    if (header.size() == name.size() &&
        std::equal(header.begin(), header.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return value;
    }
  }
  return std::nullopt;
}

TEST(HttpClient, PostsTheBodyWithItsHeadersAndCollectsTheWholeReply) {
  MockService mock([](const MockRequest&) {
    MockReply reply = answer_reply(R"({"match": {"p": 0.9}})", R"({"cost":0.5})");
    reply.content_type = "application/json; charset=utf-8";
    reply.headers = {{"Retry-After", "7"}, {"Retry-After", "9"}};
    return reply;
  });
  Fixture fixture;
  // Large enough that libcurl would ask for "100 Continue" unless told not to;
  // quotes, escapes and non-ASCII bytes must arrive unchanged.
  const std::string body = "{\"state\":\"caf\xC3\xA9 \\\"x\\\"\\u001b\",\"pad\":\"" +
                           std::string(2 * 1024 * 1024, 'p') + "\"}";
  Result result = fixture.post_one(mock.base_url() + "/v1/mardel", body);

  ASSERT_TRUE(result.has_value()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"answers":{"match": {"p": 0.9}},"usage":{"cost":0.5}})");
  EXPECT_EQ(header_of(*result, "content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(header_of(*result, "retry-after"), "7");  // the first of two

  const std::vector<MockRequest> requests = mock.requests();
  ASSERT_EQ(requests.size(), 1u);
  const MockRequest& sent = requests.front();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/v1/mardel");
  EXPECT_TRUE(sent.body == body);  // not EXPECT_EQ: a failure would print two megabytes
  EXPECT_EQ(record_text(sent), "caf\xC3\xA9 \"x\"\x1b");
  EXPECT_EQ(sent.header("Authorization"), fmt::format("Bearer {}", key));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("User-Agent"), "tolvane/0.2.1");
  EXPECT_EQ(sent.header("Accept"), "*/*");
  EXPECT_EQ(sent.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(sent.header("Expect"), std::nullopt);
}

TEST(HttpClient, EveryStatusIsAReplyForTheCallerToJudge) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> retry_after;
  };
  const std::vector<Case> cases = {
      {404, R"({"error":{"message":"no such model"}})", std::nullopt},
      {503, "", "30"},
      {529, "<html>busy</html>", std::nullopt},
      {204, "", std::nullopt},
  };
  for (const Case& c : cases) {
    MockService mock([&](const MockRequest&) { return status_reply(c.status, c.body, c.retry_after); });
    Fixture fixture;
    Result result = fixture.post_one(mock.base_url() + "/v1/mardel");
    ASSERT_TRUE(result.has_value()) << c.status;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(header_of(*result, "Retry-After"), c.retry_after);
  }
}

// Keeps `limit` requests in flight, starting the next as each one ends, the
// way records holding permits do.
struct Batch : HttpHandler {
  struct Slot : HttpHandler {
    Batch* batch = nullptr;
    HttpRequest request;
    void on_http_done(Result result) override { batch->finished(*this, std::move(result)); }
  };
  Fixture* fixture = nullptr;
  std::string url;
  int total = 0;
  int started = 0;
  std::vector<Result> results;
  std::vector<std::unique_ptr<Slot>> slots;

  void on_http_done(Result) override {}
  void start(Slot& slot) {
    auto posted = slot.request.post(*fixture->client, url, key,
                                    fmt::format(R"({{"state":"record {}"}})", started), slot);
    ASSERT_TRUE(posted.has_value());
    ++started;
  }
  void finished(Slot& slot, Result result) {
    results.push_back(std::move(result));
    if (started < total) {
      start(slot);  // the same request object, straight from its own callback
    }
  }
};

TEST(HttpClient, ManyRequestsShareFewHandlesAndConnections) {
  MockService mock(gather_first(50, [](const MockRequest& request) {
    return answer_reply(fmt::format(R"({{"echo":"{}"}})", record_text(request)));
  }));
  Fixture fixture;
  Batch batch;
  batch.fixture = &fixture;
  batch.url = mock.base_url() + "/v1/mardel";
  batch.total = 200;
  for (int i = 0; i < 50; ++i) {
    batch.slots.push_back(std::make_unique<Batch::Slot>());
    batch.slots.back()->batch = &batch;
    batch.start(*batch.slots.back());
  }
  ASSERT_TRUE(fixture.run_until([&] { return batch.results.size() == 200; }));

  std::set<std::string> bodies;
  for (const Result& result : batch.results) {
    ASSERT_TRUE(result.has_value()) << result.error().description;
    EXPECT_EQ(result->status, 200);
    bodies.insert(result->body);
  }
  EXPECT_EQ(bodies.size(), 200u);
  EXPECT_TRUE(bodies.contains(R"({"answers":{"echo":"record 199"}})"));
  EXPECT_EQ(fixture.client->handles(), 50u);
  EXPECT_EQ(mock.peak_in_flight(), 50u);
  std::set<int> connections;
  for (const MockRequest& request : mock.requests()) {
    connections.insert(request.remote_port);
  }
  EXPECT_LE(connections.size(), 50u);  // kept alive and reused, not one per request
}

TEST(HttpClient, CancelledRequestNeverReportsAndItsObjectCanPostAgain) {
  MockService mock([](const MockRequest& request) {
    return request.index == 0 ? hang_reply() : answer_reply("{}");
  });
  Fixture fixture;
  Collector collector;
  HttpRequest request;
  const std::string url = mock.base_url() + "/v1/mardel";
  ASSERT_TRUE(request.post(*fixture.client, url, key, "{}", collector).has_value());

  // A deadline timer is how a caller bounds a request: it cancels the transfer.
  struct Deadline : TimerHandler {
    HttpRequest* request = nullptr;
    bool fired = false;
    void on_timer(Timer&) override {
      request->cancel();
      fired = true;
    }
  } deadline;
  deadline.request = &request;
  Timer timer;
  ASSERT_TRUE(fixture.run_until([&] { return mock.in_flight() == 1; }));
  timer.start(*fixture.loop, Clock::now() + 50ms, deadline);
  ASSERT_TRUE(fixture.run_until([&] { return deadline.fired; }));
  EXPECT_FALSE(request.active());
  EXPECT_EQ(fixture.loop->transfers(), 0u);

  ASSERT_TRUE(request.post(*fixture.client, url, key, "{}", collector).has_value());
  ASSERT_TRUE(fixture.run_until([&] { return !collector.results.empty(); }));
  ASSERT_EQ(collector.results.size(), 1u);  // nothing from the cancelled one
  ASSERT_TRUE(collector.results.front().has_value());
  EXPECT_EQ(collector.results.front()->body, R"({"answers":{}})");
}

TEST(HttpClient, DroppedRequestLeavesTheLoop) {
  MockService mock([](const MockRequest&) { return hang_reply(); });
  Fixture fixture;
  Collector collector;
  {
    HttpRequest request;
    ASSERT_TRUE(request.post(*fixture.client, mock.base_url(), key, "{}", collector).has_value());
    ASSERT_TRUE(fixture.run_until([&] { return mock.in_flight() == 1; }));
  }
  EXPECT_EQ(fixture.loop->transfers(), 0u);
  EXPECT_TRUE(collector.results.empty());
}

// Requests are cancelled when their records are dropped, also while memory
// runs out: giving their handles back must not need any.
TEST(HttpClient, CancellingNeedsNoMemory) {
  MockService mock([](const MockRequest&) { return hang_reply(); });
  Fixture fixture;
  Collector collector;
  std::vector<HttpRequest> requests(3);
  for (auto& request : requests) {
    ASSERT_TRUE(request.post(*fixture.client, mock.base_url(), key, "{}", collector).has_value());
  }
  ASSERT_TRUE(fixture.run_until([&] { return mock.in_flight() == requests.size(); }));
  bool ran_out = false;
  {
    FailAllocations out_of_memory;  // no test assertion inside: those allocate
    for (auto& request : requests) {
      try {
        request.cancel();
      } catch (const std::bad_alloc&) {
        ran_out = true;
      }
    }
  }
  EXPECT_FALSE(ran_out);
  EXPECT_EQ(fixture.loop->transfers(), 0u);
  EXPECT_TRUE(collector.results.empty());
}

// Answers one request with `reply`, bytes as given, then closes the connection.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    ::listen(fd_, 1);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      std::string request;
      char buffer[4096];
      // The client's request ends with its body "{}".
      while (!request.ends_with("\r\n\r\n{}")) {
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      EXPECT_EQ(::write(connection, reply_.data(), reply_.size()), static_cast<ssize_t>(reply_.size()));
      ::close(connection);
    });
  }
  ~RawReplyServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/v1/mardel", port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The head of a reply whose body the head announces as longer than what
// follows; its lines end in `eol`.
std::string cut_reply(std::string_view head, std::string_view eol = "\r\n") {
  return fmt::format("{}Content-Length: 100{}{}{{\"error\":", head, eol, eol);
}

// An error status stands once its headers are in, even when its body breaks
// off; a 2xx reply is only whole with its body.
TEST(HttpClient, ErrorReplyWhoseBodyBreaksOffKeepsItsStatusAndHeaders) {
  struct Case {
    std::string head;
    std::optional<long> status;  // none: the request fails
    std::optional<std::string> retry_after;
    std::string eol = "\r\n";
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 7\r\n", 503, "7"},
      {"HTTP/1.1 400 Bad Request\r\n", 400, std::nullopt},
      {"HTTP/1.1 429 Too Many Requests\nRetry-After: 3\n", 429, "3", "\n"},  // bare line feeds
      {"HTTP/1.1 200 OK\r\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    RawReplyServer server(cut_reply(c.head, c.eol));
    Fixture fixture;
    Result result = fixture.post_one(server.url());
    if (c.status) {
      ASSERT_TRUE(result.has_value()) << c.head;
      EXPECT_EQ(result->status, *c.status);
      EXPECT_EQ(result->body, "");
      EXPECT_EQ(header_of(*result, "Retry-After"), c.retry_after);
    } else {
      ASSERT_FALSE(result.has_value()) << c.head;
      EXPECT_EQ(result.error().kind, HttpFailure::Kind::Other);
    }
  }
}

// A folded header line continues the value before it. Fields in the trailer
// of a chunked body came after it: only the headers before the body belong
// to the reply.
TEST(HttpClient, FoldedLinesJoinTheirHeaderAndTrailerFieldsAreNotHeaders) {
  RawReplyServer server(
      "HTTP/1.1 429 Too Many Requests\r\nTransfer-Encoding: chunked\r\nRetry-After: 3\r\n"
      "Trailer: Retry-After,\r\n \tContent-Type\r\n\r\n"
      "2\r\n{}\r\n0\r\nRetry-After: 99\r\nContent-Type: text/plain\r\nX-Late: 1\r\n\r\n");
  Fixture fixture;
  Result result = fixture.post_one(server.url());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 429);
  EXPECT_EQ(result->body, "{}");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Transfer-Encoding", "chunked"}, {"Retry-After", "3"}, {"Trailer", "Retry-After, Content-Type"}};
  EXPECT_EQ(result->headers, expected);
}

TEST(HttpClient, RefusedConnectionIsAnOtherFailure) {
  Fixture fixture;
  const std::string url = refused_url() + "/v1/mardel";
  Result result = fixture.post_one(url);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpFailure::Kind::Other);
  EXPECT_EQ(result.error().url, url);
  EXPECT_FALSE(result.error().description.empty());
}

TEST(HttpClient, RequestThatCannotBeBuiltFailsAtOnce) {
  MockService mock([](const MockRequest&) { return answer_reply("{}"); });
  Fixture fixture;
  const std::string url = mock.base_url() + "/v1/mardel";
  struct Case {
    std::string url;
    std::string key;
    std::string failure_url;
  };
  const std::vector<Case> cases = {
      {url, "sk-\n-injected: 1", ""}, {url, "sk\r", ""},   {url, std::string("sk\0x", 4), ""},
      {url, "sk\x7f", ""},            {url, "\x1b", ""},    {url, "sk\x1f", ""},
      {"not a url", "sk", "not a url"},
      {"not a url", "sk", "not a url"},  // an address refused once is refused again
      {"ftp://127.0.0.1/x", "sk", "ftp://127.0.0.1/x"},
  };
  for (const Case& c : cases) {
    Collector collector;
    HttpRequest request;
    auto started = request.post(*fixture.client, c.url, c.key, "{}", collector);
    ASSERT_FALSE(started.has_value()) << c.key;
    EXPECT_EQ(started.error().kind, HttpFailure::Kind::Build);
    EXPECT_EQ(started.error().description, "builder error");
    EXPECT_EQ(started.error().url, c.failure_url);
    EXPECT_FALSE(request.active());
  }
  EXPECT_EQ(mock.request_count(), 0u);

  // A tab, spaces and bytes above 0x7F are fine in a header value.
  const std::string odd_key = "sk\t \xC3\xA9 ";
  Result result = fixture.post_one(url, "{}", odd_key);
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(mock.requests().front().header("Authorization"), "Bearer sk\t \xC3\xA9");
}

TEST(HttpClient, RedirectsAreFollowedWithoutTakingTheKeyToAnotherHost) {
  MockService target([](const MockRequest&) { return answer_reply("{}"); });
  MockService origin([&](const MockRequest& request) {
    const int status = request.path == "/temporary" ? 307 : 303;
    MockReply reply = status_reply(status, "", "5");
    reply.headers.emplace_back("Location", target.base_url() + "/moved");
    return reply;
  });
  Fixture fixture;

  Result kept = fixture.post_one(origin.base_url() + "/temporary", R"({"state":"x"})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 200);
  Result changed = fixture.post_one(origin.base_url() + "/other", R"({"state":"y"})");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->status, 200);

  const std::vector<MockRequest> arrived = target.requests();
  ASSERT_EQ(arrived.size(), 2u);
  // 307 repeats the POST with its body; 303 turns it into a GET, as browsers do.
  EXPECT_EQ(arrived[0].method, "POST");
  EXPECT_EQ(arrived[0].body, R"({"state":"x"})");
  EXPECT_EQ(arrived[1].method, "GET");
  EXPECT_EQ(arrived[1].body, "");
  for (const MockRequest& request : arrived) {
    EXPECT_EQ(request.header("Authorization"), std::nullopt);
  }
  // The headers of a redirect are not the reply's.
  EXPECT_EQ(header_of(*kept, "Retry-After"), std::nullopt);
  EXPECT_EQ(header_of(*changed, "Retry-After"), std::nullopt);
  EXPECT_EQ(origin.requests().front().header("Authorization"), fmt::format("Bearer {}", key));
}

// "/hops/{n}" sends the request on through n more redirects, each to this same mock.
TEST(HttpClient, TenRedirectsAreFollowedAnEleventhFails) {
  struct Case {
    int hops;
    bool answered;
  };
  for (const Case& c : {Case{10, true}, Case{11, false}}) {
    MockService mock([](const MockRequest& request) {
      const int left = std::stoi(request.path.substr(std::string_view("/hops/").size()));
      if (left == 0) return answer_reply("{}");
      MockReply reply = status_reply(307);
      reply.headers.emplace_back("Location", fmt::format("/hops/{}", left - 1));
      return reply;
    });
    Fixture fixture;
    Result result = fixture.post_one(fmt::format("{}/hops/{}", mock.base_url(), c.hops));
    if (c.answered) {
      ASSERT_TRUE(result.has_value()) << result.error().description;
      EXPECT_EQ(result->status, 200);
      EXPECT_EQ(result->body, R"({"answers":{}})");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, HttpFailure::Kind::Other);
    }
    EXPECT_EQ(mock.request_count(), 11u);  // the first request and ten redirects, never more
  }
}

// From a plain address a redirect may lead to https (the other way it may not:
// tls_test), here to a second redirect over HTTP/2.
TEST(HttpClient, RedirectFromPlainHttpMayGoToHttps) {
  TlsService service(R"({"answers":{}})", refused_url());
  const ScopedEnv trust("SSL_CERT_FILE", service.ca_file());  // read when the client is made
  MockService origin([&](const MockRequest&) {
    MockReply reply = status_reply(307);
    reply.headers.emplace_back("Location", service.base_url(TlsService::Protocol::Http2) + "/moved/v1/mardel");
    return reply;
  });
  Fixture fixture;
  Result result = fixture.post_one(origin.base_url() + "/v1/mardel");
  ASSERT_TRUE(result.has_value()) << result.error().description;
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, R"({"answers":{}})");  // only the https service answers with a body
  EXPECT_EQ(header_of(*result, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(*result, "Location"), std::nullopt);  // the redirects' headers are not the reply's
}

}  // namespace
