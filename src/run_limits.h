// The rules by which a run stops early and the words that say why: the run's
// spend and token totals, the gate every request passes before it is sent, the
// time limit, and the stop signal on which the first reason published wins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "duration.h"
#include "money.h"
#include "runtime/watch.h"
#include "service/limit_source.h"

// What a usage limit counts.
enum class UsageKind : uint8_t { Cost = 0, Tokens = 1 };

// One usage limit with its running total. The totals change only by atomic
// additions, so records may share a limit without a lock.
struct UsageLimit {
  std::optional<uint64_t> max;  // absent: no limit; never zero when present
  std::atomic<uint64_t> used = 0;
  UsageKind kind = UsageKind::Cost;
  std::atomic<bool> reported = false;  // set by the first reply that reported this quantity

  UsageLimit(std::optional<uint64_t> max_value, UsageKind limit_kind) : max(max_value), kind(limit_kind) {}
  // Moves happen only while a run's limits are being built, before any sharing.
  UsageLimit(UsageLimit&& other) noexcept
      : max(other.max), used(other.used.load()), kind(other.kind), reported(other.reported.load()) {}
};

struct StopReason {
  struct SpendLimit {
    Dollars limit;
    Dollars spent;  // filled in at the end of the run
    bool operator==(const SpendLimit&) const = default;
  };
  struct TokenLimit {
    uint64_t limit = 0;
    uint64_t used = 0;  // filled in at the end of the run
    bool operator==(const TokenLimit&) const = default;
  };
  struct TimeLimit {
    Duration limit;
    bool operator==(const TimeLimit&) const = default;
  };
  struct Quota {
    LimitSource source = LimitSource::KeyLimit;
    bool operator==(const Quota&) const = default;
  };
  std::variant<SpendLimit, TokenLimit, TimeLimit, Quota> value;
  bool operator==(const StopReason&) const = default;
};

using StopWatch = Watch<StopReason>;

// Everything that can stop a run early; one per run, shared by its records.
struct RunLimits {
  UsageLimit cost_limit{std::nullopt, UsageKind::Cost};  // Dollars counts
  UsageLimit token_limit{std::nullopt, UsageKind::Tokens};
  std::chrono::steady_clock::time_point deadline{};  // meaningful only with max_time
  std::optional<Duration> max_time;
  std::shared_ptr<StopWatch> stop_watch = std::make_shared<StopWatch>();
};

// now + length. Absent when its whole seconds pass a signed 64-bit count;
// past the clock's own range it saturates: that deadline never comes.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now,
                                                                    Duration length);

// The limits of a run whose context is built at `now`, with empty totals and
// an empty stop signal. Absent when the deadline `now + max_time` cannot be
// represented (whole seconds of the clock past a signed 64-bit count).
std::optional<RunLimits> make_run_limits(std::optional<Dollars> max_cost, std::optional<uint64_t> max_tokens,
                                         std::optional<Duration> max_time,
                                         std::chrono::steady_clock::time_point now);

struct StopNotice {
  StopReason reason;
  uint64_t resume_line = 0;  // the first input line that was not processed
  bool operator==(const StopNotice&) const = default;
};

// Stores `reason` on the stop signal unless a reason is already there.
void publish_stop(StopWatch& stop_watch, StopReason reason);

// Whether a request may be sent: no reason published and neither total at its
// limit. A reached limit is published here (the spend limit first).
bool limit_gate(RunLimits& limits);

// Adds a successful reply's usage to the totals. Returns the kind whose report
// is missing under a limit; a cost added before that stays added.
std::optional<UsageKind> add_usage(RunLimits& limits, std::optional<uint64_t> tokens, std::optional<Dollars> cost);

// When the time limit passes: absent without max_time. The event loop arms a
// timer for it and calls `time_limit` when it fires.
std::optional<std::chrono::steady_clock::time_point> time_limit_deadline(const RunLimits& limits);

// True once `now` has reached the deadline, after publishing the time limit
// (dropped if another reason came first). Always false without max_time.
bool time_limit(RunLimits& limits, std::chrono::steady_clock::time_point now);

// The published reason with its final total, for the stop line.
std::optional<StopNotice> final_stop_reason(const RunLimits& limits, uint64_t resume_line);

std::string_view quota_text(LimitSource source);

// "stopped: ...; input from line N on was not processed"
std::string stop_notice_text(const StopNotice& notice);
