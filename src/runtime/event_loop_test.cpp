#include "runtime/event_loop.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "allocation_failure.h"

namespace {

// Sends of the calling thread still to be refused with ENOBUFS, as the system
// refuses them when it is short of buffers.
thread_local int refused_sends = 0;

// Polls of the calling thread still to be refused with ENOMEM, as the system
// refuses them when it is short of memory (-1: every one), and a moment
// until which every one is.
thread_local int refused_polls = 0;
thread_local std::chrono::steady_clock::time_point polls_refused_until{};

}  // namespace

// Stands in front of the C library's send for this test program, so that
// libcurl's wake-up write can be refused on demand; all else goes through.
extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags) {
  if (refused_sends > 0) {
    --refused_sends;
    errno = ENOBUFS;
    return -1;
  }
  using Send = ssize_t (*)(int, const void*, size_t, int);
  static const Send real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "send"));
  return real(fd, buffer, size, flags);
}

// The same for libcurl's wait, whose poll goes through here.
extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (refused_polls != 0 || std::chrono::steady_clock::now() < polls_refused_until) {
    if (refused_polls > 0) --refused_polls;
    errno = ENOMEM;
    return -1;
  }
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const Poll real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  return real(fds, count, timeout);
}

namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

std::unique_ptr<EventLoop> make_loop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.has_value());
  return std::move(loop.value());
}

// Notes its number in a shared log when its timer fires, or -1 when it fires
// before its deadline.
struct LoggingTimer : TimerHandler {
  int number = 0;
  std::vector<int>* log = nullptr;
  Timer timer;
  void on_timer(Timer& fired) override { log->push_back(Clock::now() < fired.deadline() ? -1 : number); }
};

// Notes that its timer fired.
struct FiredFlag final : TimerHandler {
  bool fired = false;
  void on_timer(Timer&) override { fired = true; }
};

void run_until(EventLoop& loop, const std::function<bool()>& done) {
  while (!done()) {
    loop.run_once();
  }
}

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  auto loop = make_loop();
  std::vector<int> log;
  std::vector<LoggingTimer> timers(300);
  std::mt19937 random(7);
  const Clock::time_point start = Clock::now();
  std::vector<std::pair<Clock::time_point, int>> expected;
  for (int i = 0; i < 300; ++i) {
    timers[i].number = i;
    timers[i].log = &log;
    // Few distinct deadlines, so many timers share one: those keep the order they were set in.
    const Clock::time_point deadline = start + std::chrono::milliseconds(random() % 20);
    timers[i].timer.start(*loop, deadline, timers[i]);
    if (i % 3 == 0) {
      timers[i].timer.cancel();
    } else if (i % 5 == 0) {
      // Re-arming moves the timer to its new deadline (and to the back of its ties).
      const Clock::time_point later = deadline + 5ms;
      timers[i].timer.start(*loop, later, timers[i]);
      expected.emplace_back(later, i);
    } else {
      expected.emplace_back(deadline, i);
    }
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> expected_order;
  for (const auto& entry : expected) {
    expected_order.push_back(entry.second);
  }

  run_until(*loop, [&] { return loop->timers() == 0; });
  // Ties among re-armed timers are ordered by when they were re-armed, which is
  // also their index order here, so a stable sort by deadline gives the firing order.
  EXPECT_EQ(log, expected_order);
  EXPECT_GE(Clock::now() - start, 20ms);
}

// Timers that leave from all over the heap (as request deadlines do when
// their requests end) leave the rest in order. All are due, so one round
// fires them all, in the heap's order.
TEST(EventLoop, TimersCancelledFromAnywhereLeaveTheRestInDeadlineOrder) {
  auto loop = make_loop();
  std::vector<int> log;
  std::vector<LoggingTimer> timers(1000);
  std::vector<int> numbers(timers.size());
  std::iota(numbers.begin(), numbers.end(), 0);
  std::mt19937 random(11);
  std::shuffle(numbers.begin(), numbers.end(), random);
  const Clock::time_point past = Clock::now() - 1h;
  for (int number : numbers) {
    timers[number].number = number;
    timers[number].log = &log;
    timers[number].timer.start(*loop, past + std::chrono::milliseconds(number), timers[number]);
  }
  std::shuffle(numbers.begin(), numbers.end(), random);
  numbers.resize(numbers.size() / 2);
  for (int number : numbers) timers[number].timer.cancel();
  std::vector<int> expected;
  for (const LoggingTimer& timer : timers) {
    if (timer.timer.pending()) expected.push_back(timer.number);
  }
  loop->run_once();
  EXPECT_EQ(log, expected);
}

TEST(EventLoop, TimerCancelledByAnEarlierHandlerInTheSameRoundDoesNotFire) {
  auto loop = make_loop();
  std::vector<int> log;
  LoggingTimer second;
  second.number = 2;
  second.log = &log;
  struct Canceller : TimerHandler {
    Timer timer;
    Timer* victim = nullptr;
    std::vector<int>* log = nullptr;
    void on_timer(Timer&) override {
      log->push_back(1);
      victim->cancel();
    }
  } first;
  first.victim = &second.timer;
  first.log = &log;
  const Clock::time_point past = Clock::now() - 1ms;
  first.timer.start(*loop, past, first);
  second.timer.start(*loop, past, second);
  loop->run_once();
  EXPECT_EQ(log, std::vector<int>{1});
  EXPECT_EQ(loop->timers(), 0u);
}

TEST(EventLoop, DroppedTimerLeavesTheHeap) {
  auto loop = make_loop();
  std::vector<int> log;
  {
    LoggingTimer timer;
    timer.log = &log;
    timer.timer.start(*loop, Clock::now(), timer);
    EXPECT_EQ(loop->timers(), 1u);
  }
  EXPECT_EQ(loop->timers(), 0u);
}

// A timer whose start ran out of memory is not in the heap: dropping it and
// the timers that come later keep the heap whole.
TEST(EventLoop, ATimerThatCouldNotStartLeavesTheHeapWhole) {
  auto loop = make_loop();
  std::vector<int> log;
  LoggingTimer first, failed, later;
  for (auto* timer : {&first, &failed, &later}) timer->log = &log;
  first.number = 1;
  later.number = 3;
  {
    first.timer.start(*loop, Clock::now(), first);
    FailAllocations out_of_memory;
    EXPECT_THROW(failed.timer.start(*loop, Clock::now(), failed), std::bad_alloc);
  }
  EXPECT_EQ(loop->timers(), 1u);
  failed.timer.cancel();
  later.timer.start(*loop, Clock::now(), later);
  run_until(*loop, [&] { return log.size() == 2; });
  EXPECT_EQ(log, (std::vector<int>{1, 3}));
  EXPECT_EQ(loop->timers(), 0u);
}

TEST(EventLoop, PostFromAnotherThreadWakesASleepingLoop) {
  auto loop = make_loop();
  std::vector<int> ran;
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100; ++i) {
      loop->post([&ran, i] { ran.push_back(i); });
    }
  });
  // No timer and no transfer: only the posts can end these waits.
  run_until(*loop, [&] { return ran.size() == 100; });
  poster.join();
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
}

TEST(EventLoop, WakeFromAnotherThreadEndsTheWait) {
  auto loop = make_loop();
  std::atomic<bool> handed_over = false;
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms);
    handed_over = true;
    loop->wake();
  });
  run_until(*loop, [&] { return handed_over.load(); });
  producer.join();
}

TEST(EventLoop, JobPostedByAJobRunsInALaterRound) {
  auto loop = make_loop();
  int rounds_seen = 0;
  bool inner_ran = false;
  loop->post([&] {
    rounds_seen = 1;
    loop->post([&] { inner_ran = true; });
  });
  loop->run_once();
  EXPECT_EQ(rounds_seen, 1);
  EXPECT_FALSE(inner_ran);
  loop->run_once();
  EXPECT_TRUE(inner_ran);
}

TEST(EventLoop, AWakeUpRefusedForAMomentIsNotLost) {
  auto loop = make_loop();
  // A fresh loop's first round returns at once; after it the loop sleeps.
  loop->run_once();
  FiredFlag fallback;
  // Only a safety net: without the wake-up the loop would sleep for an hour.
  Timer timer;
  timer.start(*loop, Clock::now() + 60s, fallback);
  bool ran = false;
  std::thread poster([&] {
    refused_sends = 3;
    loop->post([&ran] { ran = true; });
    EXPECT_EQ(refused_sends, 0);
  });
  poster.join();
  loop->run_once();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(fallback.fired);
}

// One round, which must not fail.
void round_goes_on(EventLoop& loop) {
  auto round = loop.run_once();
  ASSERT_TRUE(round.has_value()) << round.error();
}

// One round whose wait goes through (a posted job wakes it) and runs the job.
void round_runs_a_posted_job(EventLoop& loop) {
  bool ran = false;
  loop.post([&ran] { ran = true; });
  round_goes_on(loop);
  EXPECT_TRUE(ran);
}

// A shortage that passes costs nothing: the loop pauses between the waits
// it is refused instead of using up its patience at once.
TEST(EventLoop, AWaitRefusedForAMomentIsOutlived) {
  auto loop = make_loop();
  polls_refused_until = Clock::now() + 200ms;
  while (Clock::now() < polls_refused_until) {
    ASSERT_NO_FATAL_FAILURE(round_goes_on(*loop));
  }
  round_runs_a_posted_job(*loop);
}

// Only refusals in a row count: a wait that goes through starts them afresh.
TEST(EventLoop, RefusedWaitsCountOnlyInARow) {
  auto loop = make_loop();
  for (int streak = 0; streak < 2; ++streak) {
    SCOPED_TRACE(streak);
    refused_polls = EventLoop::kRefusalsOutlived;
    for (unsigned i = 0; i < EventLoop::kRefusalsOutlived; ++i) {
      ASSERT_NO_FATAL_FAILURE(round_goes_on(*loop));
    }
    EXPECT_EQ(refused_polls, 0);
    round_runs_a_posted_job(*loop);
  }
}

// A refusal that lasts ends the loop, with the system's reason.
TEST(EventLoop, AWaitRefusedOnAndOnEndsTheLoopWithTheSystemsReason) {
  auto loop = make_loop();
  refused_polls = -1;
  unsigned outlived = 0;
  std::expected<void, std::string> round;
  // The bound is only a safety net for a loop that would go on for ever.
  while ((round = loop->run_once()).has_value() && outlived < 100) ++outlived;
  refused_polls = 0;
  EXPECT_EQ(outlived, EventLoop::kRefusalsOutlived);
  ASSERT_FALSE(round.has_value());
  EXPECT_EQ(round.error(), "libcurl cannot wait for its transfers: Cannot allocate memory (os error 12)");
}

// The pauses a loop made by note_pause took, in order, instead of sleeping.
std::mutex pauses_mutex;
std::vector<std::chrono::milliseconds> pauses;

void note_pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(pauses_mutex);
  pauses.push_back(duration);
}

std::vector<std::chrono::milliseconds> pauses_taken() {
  std::lock_guard lock(pauses_mutex);
  std::vector<std::chrono::milliseconds> taken;
  taken.swap(pauses);
  return taken;
}

std::unique_ptr<EventLoop> make_noting_loop() {
  // Nothing left refused by a test that failed before.
  refused_polls = 0;
  refused_sends = 0;
  auto loop = EventLoop::create(note_pause);
  EXPECT_TRUE(loop.has_value());
  pauses_taken();
  return std::move(loop.value());
}

// The pauses of `refusals` tries in a row that were refused: 1 ms after the
// first, each one twice the one before, none past 100 ms.
std::vector<std::chrono::milliseconds> doubling_pauses(unsigned refusals) {
  const std::vector<std::chrono::milliseconds> all = {1ms,   2ms,   4ms,   8ms,   16ms,  32ms,  64ms, 100ms,
                                                      100ms, 100ms, 100ms, 100ms, 100ms, 100ms, 100ms};
  return {all.begin(), all.begin() + refusals};
}

// After each refused wait the loop pauses, a little longer each time in a
// row; a wait that goes through starts the pauses afresh, and the refusal
// that ends the loop takes none.
TEST(EventLoop, PausesAfterRefusedWaitsGrowInARowAndStartAfreshAfterOne) {
  auto loop = make_noting_loop();
  for (unsigned streak : {10u, 1u, 3u}) {
    SCOPED_TRACE(streak);
    refused_polls = static_cast<int>(streak);
    for (unsigned i = 0; i < streak; ++i) ASSERT_NO_FATAL_FAILURE(round_goes_on(*loop));
    round_runs_a_posted_job(*loop);
    EXPECT_EQ(pauses_taken(), doubling_pauses(streak));
  }
  refused_polls = -1;
  std::expected<void, std::string> round;
  for (unsigned i = 0; i < 100 && (round = loop->run_once()).has_value(); ++i) {
  }
  refused_polls = 0;
  EXPECT_FALSE(round.has_value());
  EXPECT_EQ(pauses_taken(), doubling_pauses(EventLoop::kRefusalsOutlived));
}

// A wake-up the system refuses is tried again after the same pauses.
TEST(EventLoop, AWakeUpRefusedIsTriedAgainAfterGrowingPauses) {
  for (unsigned refusals : {1u, 3u, 9u}) {
    SCOPED_TRACE(refusals);
    auto loop = make_noting_loop();
    loop->run_once();
    // Only a safety net: without the wake-up the loop would sleep for an hour.
    FiredFlag fallback;
    Timer timer;
    timer.start(*loop, Clock::now() + 60s, fallback);
    bool ran = false;
    refused_sends = static_cast<int>(refusals);
    loop->post([&ran] { ran = true; });
    EXPECT_EQ(refused_sends, 0);
    EXPECT_EQ(pauses_taken(), doubling_pauses(refusals));
    round_goes_on(*loop);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(fallback.fired);
  }
}

// A round whose wait is refused still runs the jobs and timers that are due:
// no deadline waits for the shortage to end.
TEST(EventLoop, ARoundWhoseWaitIsRefusedStillRunsWhatIsDue) {
  auto loop = make_loop();
  loop->run_once();
  FiredFlag due;
  Timer timer;
  timer.start(*loop, Clock::now(), due);
  bool ran = false;
  loop->post([&ran] { ran = true; });
  refused_polls = 1;
  round_goes_on(*loop);
  EXPECT_EQ(refused_polls, 0);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(due.fired);
}

}  // namespace
