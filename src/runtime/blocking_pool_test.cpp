#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "runtime/thread.h"

namespace {

std::unique_ptr<EventLoop> make_loop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.has_value());
  return std::move(loop.value());
}

// A thread starter that counts the workers asked for and lets the system
// start only the first `threads_allowed` of them.
std::atomic<int> threads_asked = 0;
std::atomic<int> threads_allowed = 0;

std::expected<void, IoError> rationed_start(const char* name, std::move_only_function<void()> body) {
  if (++threads_asked > threads_allowed) return std::unexpected(IoError::from_errno(EAGAIN));
  return start_detached_thread(name, std::move(body));
}

void ration_threads(int allowed) {
  threads_asked = 0;
  threads_allowed = allowed;
}

// Runs the loop until `done` holds.
template <class Done>
void run_until(EventLoop& loop, Done done) {
  while (!done()) loop.run_once();
}

// Runs the loop until `done` holds or `net` has fired, a safety net for a
// job that would wait for good.
struct SafetyNet : TimerHandler {
  explicit SafetyNet(EventLoop& loop) { timer.start(loop, Timer::Clock::now() + std::chrono::minutes(1), *this); }
  void on_timer(Timer&) override { fired = true; }
  Timer timer;
  bool fired = false;
};

template <class Done>
void run_until_or_stuck(EventLoop& loop, const SafetyNet& net, Done done) {
  while (!done() && !net.fired) loop.run_once();
}

TEST(BlockingPool, WorkRunsOnWorkersInParallelAndResultsComeBackOnTheLoopThread) {
  auto loop = make_loop();
  BlockingPool pool(*loop, 4);
  const std::thread::id loop_thread = std::this_thread::get_id();
  // Each job waits for all four, so they finish only if four workers run at once.
  std::latch all_started(4);
  std::vector<std::string> results;
  std::vector<bool> on_loop_thread;
  std::vector<BlockingPool::Ticket> tickets;
  for (int i = 0; i < 4; ++i) {
    tickets.push_back(pool.submit(
        [&all_started, i, loop_thread] {
          all_started.arrive_and_wait();
          const bool on_worker = std::this_thread::get_id() != loop_thread;
          return std::string(on_worker ? "worker " : "loop ") + std::to_string(i);
        },
        [&](std::expected<std::string, JobLost> result) {
          results.push_back(result.value_or("lost"));
          on_loop_thread.push_back(std::this_thread::get_id() == loop_thread);
        }));
  }
  while (results.size() < 4) {
    loop->run_once();
  }
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<std::string>{"worker 0", "worker 1", "worker 2", "worker 3"}));
  EXPECT_EQ(on_loop_thread, std::vector<bool>(4, true));
}

TEST(BlockingPool, ResultOfADroppedRequesterIsIgnored) {
  auto loop = make_loop();
  BlockingPool pool(*loop, 1);
  std::latch release_first(1);
  std::vector<int> completed;
  auto first = pool.submit(
      [&] {
        release_first.wait();
        return 1;
      },
      [&](std::expected<int, JobLost> value) { completed.push_back(value.value_or(0)); });
  // Dropped while its work is under way (or not yet started).
  auto second = pool.submit([] { return 2; }, [&](std::expected<int, JobLost> value) { completed.push_back(value.value_or(0)); });
  auto third = pool.submit([] { return 3; }, [&](std::expected<int, JobLost> value) { completed.push_back(value.value_or(0)); });
  first.cancel();
  second = BlockingPool::Ticket();
  release_first.count_down();
  // One worker runs the jobs in order, so the third's completion comes after
  // anything the first two could have posted.
  while (completed.empty() || completed.back() != 3) {
    loop->run_once();
  }
  EXPECT_EQ(completed, std::vector<int>{3});
}

// A job whose ticket is dropped before a worker takes it is skipped: its
// work never runs. One worker takes the jobs in order, so the third job's
// end comes after the second was skipped or run.
TEST(BlockingPool, TheWorkOfAJobDroppedBeforeItStartsNeverRuns) {
  auto loop = make_loop();
  BlockingPool pool(*loop, 1);
  const SafetyNet net(*loop);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran = 0;
  std::vector<int> completed;
  auto record = [&](std::expected<int, JobLost> value) { completed.push_back(value.value_or(0)); };
  auto first = pool.submit([gate] { return gate->wait() ? 1 : 0; }, record);
  auto second = pool.submit([&ran] { return ++ran; }, record);
  auto third = pool.submit([] { return 3; }, record);
  second.cancel();
  gate->open();
  run_until_or_stuck(*loop, net, [&] { return completed.size() == 2; });
  EXPECT_EQ(completed, (std::vector<int>{1, 3}));
  EXPECT_EQ(ran, 0);
}

// The pool's end drops the jobs not yet started, and what they hold, even
// while a worker is stuck in a job for good.
TEST(BlockingPool, EndsDroppingTheJobsNotYetStarted) {
  auto loop = make_loop();
  auto gate = std::make_shared<Gate>();
  auto held = std::make_shared<int>(0);
  {
    BlockingPool pool(*loop, 1);
    // Dropped before the pool: only the pool's queue still holds the second job.
    std::vector<BlockingPool::Ticket> tickets;
    auto started = std::make_shared<Gate>();
    tickets.push_back(pool.submit(
        [gate, started] {
          started->open();
          return gate->wait();
        },
        [](std::expected<bool, JobLost>) {}));
    tickets.push_back(pool.submit([held] { return *held; }, [held](std::expected<int, JobLost>) {}));
    ASSERT_TRUE(started->wait());
    EXPECT_EQ(held.use_count(), 3);  // here, and in the job's work and completion
  }
  EXPECT_EQ(held.use_count(), 1);
  gate->open();
}

// The pool's end waits for no job: one that is under way (here until the
// test lets it go, after the pool is gone) finishes on its own and reports
// nothing; the jobs behind it never run.
TEST(BlockingPool, EndsWithoutWaitingForTheJobUnderWay) {
  auto loop = make_loop();
  // Shared with the job, whose worker may outlive this test.
  struct Gate {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> returned = false;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<int> ran = 0;
  int completed = 0;
  std::vector<BlockingPool::Ticket> tickets;
  {
    BlockingPool pool(*loop, 1);
    tickets.push_back(pool.submit(
        [gate] {
          gate->started.set_value();
          // Bounded, so that a pool that does wait ends the test with a failure, not a hang.
          gate->released.wait_for(std::chrono::seconds(60));
          gate->returned = true;
          return 0;
        },
        [&](std::expected<int, JobLost>) { ++completed; }));
    for (int i = 0; i < 10; ++i) {
      tickets.push_back(pool.submit([&ran] { return ++ran; }, [&](std::expected<int, JobLost>) { ++completed; }));
    }
    gate->started.get_future().wait();
  }
  EXPECT_FALSE(gate->returned);
  gate->release.set_value();
  for (int i = 0; i < 3; ++i) {
    loop->post([] {});
    loop->run_once();
  }
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(ran, 0);
}

// Workers start as jobs need them: none for an idle pool, one per job while
// every worker is busy, never more than the pool's size.
TEST(BlockingPool, StartsWorkersOnlyAsJobsNeedThem) {
  auto loop = make_loop();
  ration_threads(100);
  BlockingPool pool(*loop, 3, rationed_start);
  EXPECT_EQ(threads_asked, 0);

  // Each of the first three jobs waits for the other two, so all three run at
  // once; the fourth finds every worker busy and the pool full.
  std::latch three_running(3);
  std::vector<int> results;
  std::vector<BlockingPool::Ticket> tickets;
  for (int i = 0; i < 4; ++i) {
    tickets.push_back(pool.submit(
        [&three_running, i] {
          if (i < 3) three_running.arrive_and_wait();
          return i;
        },
        [&](std::expected<int, JobLost> result) { results.push_back(result.value_or(-1)); }));
  }
  run_until(*loop, [&] { return results.size() == 4; });
  std::sort(results.begin(), results.end());
  EXPECT_EQ(results, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(threads_asked, 3);
}

// A job starts a worker only when the jobs waiting outnumber the idle
// workers and the pool is not full: loads held on gates, so that what is
// busy and what is idle is known when each comes.
TEST(BlockingPool, StartsAWorkerOnlyForAJobNoIdleWorkerCanTake) {
  auto loop = make_loop();
  ration_threads(100);
  BlockingPool pool(*loop, 4, rationed_start);
  const SafetyNet net(*loop);
  struct Load {
    const char* name;
    int jobs;
    unsigned idle_before;  // workers left idle by the loads before, all let through
    int started;           // workers started by the end of the load
  };
  const Load loads[] = {
      {"one job", 1, 0, 1},
      {"two more while it runs", 2, 0, 3},
      {"one job for three idle workers", 1, 3, 3},
      {"two jobs for the two idle workers left", 2, 0, 3},
      {"three more with none idle, one short of the full pool", 3, 0, 4},
  };
  // Each load's jobs wait at its gate; the gates outlive any worker.
  auto gates = std::make_shared<std::vector<Gate>>(std::size(loads));
  std::vector<BlockingPool::Ticket> tickets;
  std::size_t submitted = 0;
  int finished = 0;
  for (const Load& load : loads) {
    SCOPED_TRACE(load.name);
    const std::size_t index = &load - loads;
    if (load.idle_before != 0) {
      for (std::size_t before = 0; before < index; ++before) (*gates)[before].open();
      run_until_or_stuck(*loop, net, [&] { return finished == static_cast<int>(submitted); });
      // The workers go back to waiting after their results are posted; the
      // bound is only a safety net.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (pool.idle_workers() != load.idle_before && std::chrono::steady_clock::now() < bound) {
        std::this_thread::yield();
      }
      ASSERT_EQ(pool.idle_workers(), load.idle_before);
    }
    Gate& gate = (*gates)[index];
    for (int i = 0; i < load.jobs; ++i) {
      tickets.push_back(pool.submit([gates, &gate] { return gate.wait(); },
                                    [&](std::expected<bool, JobLost> opened) { finished += opened.value_or(false); }));
      ++submitted;
    }
    EXPECT_EQ(threads_asked, load.started);
  }
  for (Gate& gate : *gates) gate.open();
  run_until_or_stuck(*loop, net, [&] { return finished == static_cast<int>(submitted); });
  EXPECT_EQ(finished, static_cast<int>(submitted));
}

TEST(BlockingPool, AJobIsLostWhenNoWorkerCanStart) {
  auto loop = make_loop();
  ration_threads(0);
  BlockingPool pool(*loop, 4, rationed_start);
  std::vector<std::expected<int, JobLost>> results;
  auto ticket = pool.submit([] { return 1; }, [&](std::expected<int, JobLost> result) { results.push_back(result); });
  // The loss comes through the loop like a result, never inside submit.
  EXPECT_TRUE(results.empty());
  run_until(*loop, [&] { return !results.empty(); });
  EXPECT_EQ(results, (std::vector<std::expected<int, JobLost>>{std::unexpected(JobLost{})}));
}

// A worker the system refused is not counted: a later job gets its own start,
// which runs it once the system allows threads again and loses it while not.
TEST(BlockingPool, AJobAfterARefusedStartGetsAStartOfItsOwn) {
  auto loop = make_loop();
  ration_threads(0);
  BlockingPool pool(*loop, 1, rationed_start);
  std::vector<std::expected<int, JobLost>> results;
  auto record = [&](std::expected<int, JobLost> result) { results.push_back(result); };
  const SafetyNet net(*loop);
  auto first = pool.submit([] { return 1; }, record);
  run_until_or_stuck(*loop, net, [&] { return results.size() == 1; });
  auto second = pool.submit([] { return 2; }, record);
  run_until_or_stuck(*loop, net, [&] { return results.size() == 2; });
  threads_allowed = 100;
  auto third = pool.submit([] { return 3; }, record);
  run_until_or_stuck(*loop, net, [&] { return results.size() == 3; });
  EXPECT_EQ(results,
            (std::vector<std::expected<int, JobLost>>{std::unexpected(JobLost{}), std::unexpected(JobLost{}), 3}));
  EXPECT_EQ(threads_asked, 3);
}

// A worker that could not be started leaves the job to the workers there are.
TEST(BlockingPool, AJobWaitsForABusyWorkerWhenNoOtherCanStart) {
  auto loop = make_loop();
  ration_threads(1);
  BlockingPool pool(*loop, 4, rationed_start);
  std::latch release_first(1);
  std::vector<std::expected<int, JobLost>> results;
  auto record = [&](std::expected<int, JobLost> result) { results.push_back(result); };
  auto first = pool.submit(
      [&] {
        release_first.wait();
        return 1;
      },
      record);
  auto second = pool.submit([] { return 2; }, record);
  EXPECT_EQ(threads_asked, 2);
  release_first.count_down();
  run_until(*loop, [&] { return results.size() == 2; });
  EXPECT_EQ(results, (std::vector<std::expected<int, JobLost>>{1, 2}));
}

// Work that throws loses its job; the worker goes on with the next one.
TEST(BlockingPool, AJobWhoseWorkThrowsIsLost) {
  auto loop = make_loop();
  ration_threads(1);
  BlockingPool pool(*loop, 1, rationed_start);
  std::vector<std::expected<int, JobLost>> results;
  auto record = [&](std::expected<int, JobLost> result) { results.push_back(result); };
  auto first = pool.submit([]() -> int { throw std::runtime_error("read failed"); }, record);
  auto second = pool.submit([] { return 2; }, record);
  run_until(*loop, [&] { return results.size() == 2; });
  EXPECT_EQ(results, (std::vector<std::expected<int, JobLost>>{std::unexpected(JobLost{}), 2}));
}

}  // namespace
