/*
 * Runs one decision request with retries and turns its outcome into a DecisionResult. start checks
 * the limit gate, arms an overall deadline and makes a first attempt. When the service reports
 * itself unavailable, the call sleeps for the Backoff delay and on_timer retries, while the
 * deadline timer abandons whatever is pending. on_http_done reads each reply, and finish cancels
 * both timers and maps a reply or error to a result. A result known before start returns goes back
 * as its return value; later ones reach the handler through deliver.
 */
#include "service/decision_request.h"

#include <limits>

#include "run_limits.h"
#include "service/reply.h"
#include "service_context.h"

namespace {

using Clock = std::chrono::steady_clock;

bool is_success(long status) { return status >= 200 && status <= 299; }

// Unsigned addition wraps, so a sum below `a` means overflow: max plus 1 gives 0, which is below
// max, and max is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

ServiceError message_error(std::string text) { return ServiceError{ServiceError::Message{std::move(text)}}; }

}  // namespace

std::expected<DecisionReply, ServiceError> read_reply(const HttpReply& reply, const QuestionSet& questions) {
  auto body = parse_reply_body(reply.body);
  // Any failure of read_reply is a Message error, which finish turns into a fatal run error
  // without a retry.
  if (!body) return std::unexpected(message_error(answer_error_text(AnswerError{AnswerError::Undecodable{body.error()}})));
  auto answer_map = decode_answers(body->answers);
  if (!answer_map) {
    return std::unexpected(message_error(answer_error_text(AnswerError{AnswerError::Undecodable{answer_map.error()}})));
  }
  if (auto checked = check_answers(questions, *answer_map); !checked) {
    return std::unexpected(message_error(answer_error_text(checked.error())));
  }
  DecisionReply result;
  const UsageBody& usage = body->usage;
  // Tokens are summed only when both counts are present; otherwise the reply's default stays.
  if (usage.input_tokens && usage.output_tokens) {
    result.tokens = saturating_add(*usage.input_tokens, *usage.output_tokens);
  }
  if (usage.cost) {
    auto cost = cost_to_dollars(*usage.cost);
    if (!cost) return std::unexpected(message_error(cost.error()));
    result.cost = *cost;
  }
  result.answers = std::move(body->answers);
  result.answer_map = std::move(*answer_map);
  return result;
}

std::optional<DecisionResult> DecisionCall::start(ServiceContext& context, RequestState state, bool truncated) {
  // When the gate refuses, nothing is sent and no timer is armed.
  if (!limit_gate(context.limits)) return DecisionResult{DecisionResult::NotSent{}};
  context_ = &context;
  state_ = state;
  truncated_ = truncated;
  // Backoff and the last cause are reset so a call started again begins fresh; a deadline before
  // any failure reports a timeout.
  backoff_ = Backoff();
  last_cause_ = UnavailableCause::timed_out();
  // A timeout beyond any count of seconds the clock holds gives no deadline.
  if (auto deadline = deadline_after(Clock::now(), context.request_timeout)) {
    deadline_timer_.start(context.client->loop(), *deadline, *this);
  }
  auto result = attempt();
  if (result) deadline_timer_.cancel();
  return result;
}

std::optional<DecisionResult> DecisionCall::attempt() {
  // The body was moved into the previous post, so it is cleared before being written again.
  body_.clear();
  write_decision_request(body_, context_->model, state_, context_->questions->json);
  auto posted = request_.post(*context_->client, context_->endpoint, context_->api_key, std::move(body_), *this);
  if (!posted && posted.error().kind == HttpFailure::Kind::Client) {
    // No fault of the service's, and no retry mends it: the run ends.
    deadline_timer_.cancel();
    sleep_timer_.cancel();
    return DecisionResult{DecisionResult::Fatal{RunError{RunError::HttpClient{posted.error().description}}}};
  }
  // Other failures to post take the same retry path as a failed reply; nullopt below means the
  // reply comes later through on_http_done.
  if (!posted) return after_failure(transport_error(posted.error()));
  return std::nullopt;
}

void DecisionCall::on_http_done(std::expected<HttpReply, HttpFailure> result) {
  if (!result) {
    if (auto done = after_failure(transport_error(result.error()))) deliver(std::move(*done));
    return;
  }
  if (!is_success(result->status)) {
    // A non-success status is read as an error reply, which may ask for a retry.
    if (auto done = after_failure(read_error_reply(*result))) deliver(std::move(*done));
    return;
  }
  deliver(finish(read_reply(*result, *context_->questions)));
}

std::optional<DecisionResult> DecisionCall::after_failure(ServiceError error) {
  auto* unavailable = std::get_if<ServiceError::Unavailable>(&error.value);
  // Only an unavailable service is retried; any other error, or one after the retries are used up,
  // ends the call.
  if (unavailable == nullptr) return finish(std::unexpected(std::move(error)));
  std::optional<uint64_t> retry_after;
  if (unavailable->retry_after) retry_after = unavailable->retry_after->secs;
  auto delay = backoff_.next_delay(retry_after);
  if (!delay) return finish(std::unexpected(std::move(error)));
  // Kept so a deadline that hits during the sleep reports this cause.
  last_cause_ = unavailable->cause;
  auto now = Clock::now();
  // now + delay could pass the clock's range (a Retry-After near the saturated limit), so the wake
  // time is held at the latest time point.
  auto wake = (Clock::time_point::max() - now > *delay) ? now + *delay : Clock::time_point::max();
  sleep_timer_.start(context_->client->loop(), wake, *this);
  return std::nullopt;
}

void DecisionCall::on_timer(Timer& timer) {
  if (&timer == &sleep_timer_) {
    if (auto done = attempt()) deliver(std::move(*done));
    return;
  }
  // The deadline: the attempt in flight or the sleep is abandoned.
  request_.cancel();
  sleep_timer_.cancel();
  ServiceError timed_out{ServiceError::Unavailable{last_cause_, std::nullopt}};
  deliver(finish(std::unexpected(std::move(timed_out))));
}

DecisionResult DecisionCall::finish(std::expected<DecisionReply, ServiceError> outcome) {
  deadline_timer_.cancel();
  sleep_timer_.cancel();
  if (outcome) {
    // Usage is added to the run's limits; a value back means some usage was missing, which ends
    // the run.
    if (auto missing = add_usage(context_->limits, outcome->tokens, outcome->cost)) {
      return DecisionResult{DecisionResult::Fatal{RunError{RunError::UsageMissing{*missing}}}};
    }
    return DecisionResult{DecisionResult::Answered{outcome->tokens, outcome->cost, std::move(outcome->answers),
                                                   std::move(outcome->answer_map), truncated_}};
  }
  ServiceError& error = outcome.error();
  return std::visit(
      [&](auto& e) -> DecisionResult {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ServiceError::Unavailable>) {
          return DecisionResult{DecisionResult::Failed{RecordFailure{RecordFailure::ServiceUnavailable{e.cause}}}};
        } else if constexpr (std::is_same_v<E, ServiceError::TooLarge>) {
          return DecisionResult{DecisionResult::Failed{RecordFailure{RecordFailure::TooLarge{}}}};
        } else if constexpr (std::is_same_v<E, ServiceError::Quota>) {
          // A quota refusal publishes a stop and counts this record as not sent.
          publish_stop(*context_->limits.stop_watch, StopReason{StopReason::Quota{e.source}});
          return DecisionResult{DecisionResult::NotSent{}};
        } else {
          return DecisionResult{DecisionResult::Fatal{RunError{RunError::Service{std::move(e.text)}}}};
        }
      },
      error.value);
}

// The handler may start this call again at once (a halved file record), so
// nothing of this object is touched after it returns.
void DecisionCall::deliver(DecisionResult result) { handler_.on_decision(std::move(result)); }
