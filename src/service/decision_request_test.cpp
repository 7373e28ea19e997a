#include "service/decision_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "mock_service.h"
#include "service_context.h"

namespace {

using namespace std::chrono_literals;

struct Told : DecisionHandler {
  std::optional<DecisionResult> result;
  void on_decision(DecisionResult decision) override { result = std::move(decision); }
};

struct Idle : TimerHandler {
  void on_timer(Timer&) override {}
};

// A record that waits unwritten keeps its call alive after the deadline, so
// the call itself must drop the attempt in flight: a reply coming later would
// be told a second time.
TEST(DecisionCall, TheDeadlineLeavesNoTransferNorTimerBehind) {
  MockService mock([](const MockRequest&) { return hang_reply(); });
  std::unique_ptr<EventLoop> loop = EventLoop::create().value();
  const QuestionSet questions{{{"match", QuestionKind::Noul}}, R"({"match":{"type":"noul"}})"};
  ServiceContext context(RunLimits{}, 1);
  context.api_key = "sk-test-0123456789";
  context.endpoint = mock.base_url() + "/v1/mardel";
  context.model = "m";
  context.request_timeout = Duration{0, 50'000'000};
  context.client = HttpClient::create(*loop).value();
  context.questions = &questions;

  Told told;
  DecisionCall call(told);
  ASSERT_FALSE(call.start(context, RequestState{RequestState::Text{"a record"}}, false).has_value());
  // Only a safety net: the call's own deadline ends the wait.
  Idle idle;
  Timer give_up;
  give_up.start(*loop, EventLoop::Clock::now() + 60s, idle);
  while (!told.result && give_up.pending()) loop->run_once();
  give_up.cancel();

  ASSERT_TRUE(told.result.has_value());
  auto* failed = std::get_if<DecisionResult::Failed>(&told.result->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(record_failure_text(failed->failure), "service unavailable (timed out)");
  EXPECT_EQ(loop->transfers(), 0u);
  EXPECT_EQ(loop->timers(), 0u);
}

}  // namespace
