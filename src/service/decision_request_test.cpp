#include "service/decision_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "mock_service.h"
#include "service_context.h"

namespace {

using namespace std::chrono_literals;

constexpr Duration kShortTimeout{0, 50'000'000};
constexpr Duration kLongTimeout{3600, 0};  // only a safety net

// Starts calls against the mock and runs the loop until each is told.
struct Fixture : DecisionHandler, TimerHandler {
  explicit Fixture(MockHandler replies) : mock(std::move(replies)), context(RunLimits{}, 1) {
    context.api_key = "sk-test-0123456789";
    context.endpoint = mock.base_url() + "/v1/mardel";
    context.model = "m";
    context.client = HttpClient::create(*loop).value();
    context.questions = &questions;
  }

  // The call's result as a record's reason; empty when the call did not fail.
  std::string decide(Duration timeout) {
    context.request_timeout = timeout;
    told.reset();
    if (auto at_once = call.start(context, RequestState{RequestState::Text{"a record"}}, false)) {
      told = std::move(at_once);
    }
    Timer give_up;  // only a safety net
    give_up.start(*loop, EventLoop::Clock::now() + 60s, *this);
    while (!told && give_up.pending()) loop->run_once();
    if (!told) return "never told";
    auto* failed = std::get_if<DecisionResult::Failed>(&told->value);
    return failed ? record_failure_text(failed->failure) : std::string();
  }

  void on_decision(DecisionResult result) override { told = std::move(result); }
  void on_timer(Timer&) override {}

  MockService mock;
  std::unique_ptr<EventLoop> loop = EventLoop::create().value();
  const QuestionSet questions{{{"match", QuestionKind::Noul}}, R"({"match":{"type":"noul"}})"};
  ServiceContext context;
  DecisionCall call{*this};
  std::optional<DecisionResult> told;
};

// A record that waits unwritten keeps its call alive after the deadline, so
// the call itself must drop the attempt in flight: a reply coming later would
// be told a second time.
TEST(DecisionCall, TheDeadlineLeavesNoTransferNorTimerBehind) {
  Fixture fixture(reply_sequence({hang_reply()}));

  EXPECT_EQ(fixture.decide(kShortTimeout), "service unavailable (timed out)");
  EXPECT_EQ(fixture.loop->transfers(), 0u);
  EXPECT_EQ(fixture.loop->timers(), 0u);
}

// A file record too large for the service is sent again, halved, through the
// same call: the cause of the earlier request's retry is not this one's.
TEST(DecisionCall, AStartAgainTimesOutWithItsOwnCause) {
  Fixture fixture(reply_sequence({status_reply(503, "", "0"), status_reply(413), hang_reply()}));

  EXPECT_EQ(fixture.decide(kLongTimeout), "too large");
  EXPECT_EQ(fixture.decide(kShortTimeout), "service unavailable (timed out)");
}

}  // namespace
