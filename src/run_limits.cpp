/*
 * Keeps a run's spend and token totals and decides when the run must stop. Replies feed add_usage,
 * which adds to the atomic totals, and limit_gate, called before each request, compares those
 * totals with their maxima and publishes a reason on the shared stop watch. time_limit does the
 * same for the deadline that make_run_limits computes through deadline_after. publish_stop is the
 * one writer of the watch, and final_stop_reason reads the reason back at the end, fills in the
 * final totals and hands it to stop_notice_text for the stop line.
 */
#include "run_limits.h"

#include <fmt/format.h>

#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

// Totals saturate rather than wrap: a wrapped total would reopen the gate.
void add_saturating(std::atomic<uint64_t>& total, uint64_t amount) {
  // On failure compare_exchange_weak reloads current, so each retry recomputes next from the
  // latest total; for example, current at max - 1 plus an amount of 5 stores max.
  uint64_t current = total.load();
  uint64_t next;
  do {
    next = current > std::numeric_limits<uint64_t>::max() - amount ? std::numeric_limits<uint64_t>::max()
                                                                   : current + amount;
  } while (!total.compare_exchange_weak(current, next));
}

// An absent max is never reached, and a total equal to the max already counts, so $1 spent under a
// $1 limit closes the gate.
bool reached(const UsageLimit& limit) { return limit.max.has_value() && limit.used.load() >= *limit.max; }

}  // namespace

std::optional<Clock::time_point> deadline_after(Clock::time_point now, Duration length) {
  constexpr uint64_t kNanosPerSec = 1'000'000'000;
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) since_epoch = 0;  // a steady clock starts at or after its epoch
  uint64_t now_secs = static_cast<uint64_t>(since_epoch) / kNanosPerSec;
  uint64_t now_nanos = static_cast<uint64_t>(since_epoch) % kNanosPerSec;
  constexpr uint64_t kMaxSecs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // carry is the extra second when the two nanosecond parts add past one; for example, 0.6 s and
  // 0.5 s give a carry of 1.
  uint64_t carry = (now_nanos + length.nanos) / kNanosPerSec;
  // Refuses when now's seconds plus the length's seconds and the carry would pass the signed
  // 64-bit maximum; the first test comes first so that the subtraction cannot wrap.
  if (length.secs > kMaxSecs || now_secs + carry > kMaxSecs - length.secs) return std::nullopt;

  auto room = Clock::time_point::max() - now;
  auto max_secs_in_room = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(room).count());
  // A length whose whole seconds fill the clock's remaining room saturates to time_point::max,
  // which a later now can never pass.
  if (length.secs >= max_secs_in_room) return Clock::time_point::max();
  auto step = std::chrono::seconds(length.secs) + std::chrono::nanoseconds(length.nanos);
  return now + std::chrono::duration_cast<Clock::duration>(step);
}

std::optional<RunLimits> make_run_limits(std::optional<Dollars> max_cost, std::optional<uint64_t> max_tokens,
                                         std::optional<Duration> max_time, Clock::time_point now) {
  RunLimits limits;
  // The cost max is kept as the nanos field of Dollars, the same unit that add_usage adds to the
  // cost total.
  if (max_cost) limits.cost_limit.max = max_cost->nanos;
  limits.token_limit.max = max_tokens;
  if (max_time) {
    auto deadline = deadline_after(now, *max_time);
    // An unrepresentable deadline fails the whole build rather than silently dropping the time
    // limit.
    if (!deadline) return std::nullopt;
    limits.deadline = *deadline;
    // deadline and max_time are set together; time_limit and time_limit_deadline look only at
    // max_time to tell whether deadline holds a value.
    limits.max_time = max_time;
  }
  return limits;
}

void publish_stop(StopWatch& stop_watch, StopReason reason) { stop_watch.publish(std::move(reason)); }

bool limit_gate(RunLimits& limits) {
  // Any reason already published closes the gate at once, including one published outside this
  // file, without looking at the totals.
  if (limits.stop_watch->current().has_value()) return false;
  if (reached(limits.cost_limit)) {
    // Cost is checked before tokens, so a run past both limits names the spend limit; spent stays
    // empty until final_stop_reason fills it.
    publish_stop(*limits.stop_watch, {StopReason::SpendLimit{Dollars{*limits.cost_limit.max}, {}}});
    return false;
  }
  if (reached(limits.token_limit)) {
    publish_stop(*limits.stop_watch, {StopReason::TokenLimit{*limits.token_limit.max, 0}});
    return false;
  }
  return true;
}

std::optional<UsageKind> add_usage(RunLimits& limits, std::optional<uint64_t> tokens, std::optional<Dollars> cost) {
  // A missing cost under a spend limit returns before the tokens are looked at, and a cost of zero
  // still marks the cost as reported.
  if (cost) {
    add_saturating(limits.cost_limit.used, cost->nanos);
    limits.cost_limit.reported.store(true);
  } else if (limits.cost_limit.max) {
    return UsageKind::Cost;
  }
  // This point is reached only after any cost has been added, so a Tokens result leaves that cost
  // in the total.
  if (tokens) {
    add_saturating(limits.token_limit.used, *tokens);
    limits.token_limit.reported.store(true);
  } else if (limits.token_limit.max) {
    return UsageKind::Tokens;
  }
  return std::nullopt;
}

std::optional<Clock::time_point> time_limit_deadline(const RunLimits& limits) {
  if (!limits.max_time) return std::nullopt;
  return limits.deadline;
}

bool time_limit(RunLimits& limits, Clock::time_point now) {
  // The deadline itself counts as passed: a now equal to the deadline stops the run.
  if (!limits.max_time || now < limits.deadline) return false;
  // Returns true even when publish_stop drops this reason because another one came first, so the
  // run ends either way.
  publish_stop(*limits.stop_watch, {StopReason::TimeLimit{*limits.max_time}});
  return true;
}

std::optional<StopNotice> final_stop_reason(const RunLimits& limits, uint64_t resume_line) {
  auto reason = limits.stop_watch->current();
  if (!reason) return std::nullopt;
  // The copy's total is replaced with the live total read now, so usage added after the gate
  // closed still shows in the stop line.
  if (auto* spend = std::get_if<StopReason::SpendLimit>(&reason->value)) {
    spend->spent = Dollars{limits.cost_limit.used.load()};
  } else if (auto* tokens = std::get_if<StopReason::TokenLimit>(&reason->value)) {
    tokens->used = limits.token_limit.used.load();
  }
  return StopNotice{std::move(*reason), resume_line};
}

std::string_view quota_text(LimitSource source) {
  switch (source) {
    case LimitSource::KeyLimit:
      return "the API key's spend limit is used up";
    case LimitSource::Credits:
      return "the OpenRouter account's credits are used up";
    case LimitSource::InFlightBudget:
    case LimitSource::Other:
      break;
  }
  // Only the two sources above ever stop a run; the others are retried or
  // reported as service errors before they get here.
  return "the service's quota is used up";
}

namespace {

std::string reason_text(const StopReason& reason) {
  // There is one overload for each alternative of StopReason::value, and std::visit fails to
  // compile if an alternative is added without one.
  struct Visitor {
    std::string operator()(const StopReason::SpendLimit& stop) const {
      return fmt::format("spend limit {} reached ({} spent)", format_dollars(stop.limit), format_dollars(stop.spent));
    }
    std::string operator()(const StopReason::TokenLimit& stop) const {
      return fmt::format("token limit {} reached ({} used)", stop.limit, stop.used);
    }
    std::string operator()(const StopReason::TimeLimit& stop) const {
      return fmt::format("time limit {} reached", format_duration(stop.limit));
    }
    std::string operator()(const StopReason::Quota& stop) const { return std::string(quota_text(stop.source)); }
  };
  return std::visit(Visitor{}, reason.value);
}

}  // namespace

std::string stop_notice_text(const StopNotice& notice) {
  return fmt::format("stopped: {}; input from line {} on was not processed", reason_text(notice.reason),
                     notice.resume_line);
}
