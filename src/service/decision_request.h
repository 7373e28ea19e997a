// One decision request: the gate of the run's limits, then attempts of a POST
// with the record and the whole question set, retried with backoff within the
// request timeout, the reply decoded and checked, and the usage added. A call
// is an object that lives in its record's task and advances on the loop's
// events; it starts no thread and no task of its own.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "money.h"
#include "record.h"
#include "run_error.h"
#include "runtime/event_loop.h"
#include "service/answers.h"
#include "service/backoff.h"
#include "service/http_client.h"
#include "service/request_body.h"
#include "service/service_error.h"

struct ServiceContext;

struct DecisionResult {
  struct Answered {
    std::optional<uint64_t> tokens;
    std::optional<Dollars> cost;
    std::string answers;  // the reply's "answers" value byte for byte
    AnswerMap answer_map;
    bool truncated = false;
  };
  struct Failed {
    RecordFailure failure;  // ServiceUnavailable or TooLarge
  };
  struct NotSent {};
  struct Fatal {
    RunError error;
  };
  std::variant<Answered, Failed, NotSent, Fatal> value;
};

// A successful attempt.
struct DecisionReply {
  std::optional<uint64_t> tokens;
  std::optional<Dollars> cost;
  std::string answers;
  AnswerMap answer_map;
};

// Decodes and checks a 2xx reply; a failure is a ServiceError::Message.
std::expected<DecisionReply, ServiceError> read_reply(const HttpReply& reply, const QuestionSet& questions);

// Told once when a started call has its result.
struct DecisionHandler {
  virtual void on_decision(DecisionResult result) = 0;

 protected:
  ~DecisionHandler() = default;
};

class DecisionCall final : private HttpHandler, private TimerHandler {
 public:
  explicit DecisionCall(DecisionHandler& handler) : handler_(handler) {}
  DecisionCall(const DecisionCall&) = delete;
  DecisionCall& operator=(const DecisionCall&) = delete;

  // request_decision: the result when it is known at once (the gate closed, or
  // a request that cannot be built); otherwise nullopt and the handler is told
  // later. `state` must stay valid until then. Dropping the call abandons it.
  std::optional<DecisionResult> start(ServiceContext& context, RequestState state, bool truncated);

 private:
  // One attempt; a result when it ends the call at once.
  std::optional<DecisionResult> attempt();
  void on_http_done(std::expected<HttpReply, HttpFailure> result) override;
  // The outcome of a failed attempt: a retry, or the call's result.
  std::optional<DecisionResult> after_failure(ServiceError error);
  void on_timer(Timer& timer) override;
  DecisionResult finish(std::expected<DecisionReply, ServiceError> outcome);
  void deliver(DecisionResult result);

  DecisionHandler& handler_;
  ServiceContext* context_ = nullptr;
  RequestState state_;
  bool truncated_ = false;
  Backoff backoff_;
  UnavailableCause last_cause_;
  std::string body_;
  HttpRequest request_;
  Timer sleep_timer_;
  Timer deadline_timer_;
};
