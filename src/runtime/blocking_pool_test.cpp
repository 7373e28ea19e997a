#include "runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

std::unique_ptr<EventLoop> make_loop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.has_value());
  return std::move(loop.value());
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
        [&](std::string result) {
          results.push_back(std::move(result));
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
      [&](int value) { completed.push_back(value); });
  // Dropped while its work is under way (or not yet started).
  auto second = pool.submit([] { return 2; }, [&](int value) { completed.push_back(value); });
  auto third = pool.submit([] { return 3; }, [&](int value) { completed.push_back(value); });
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
          gate->released.wait_for(std::chrono::seconds(5));
          gate->returned = true;
          return 0;
        },
        [&](int) { ++completed; }));
    for (int i = 0; i < 10; ++i) {
      tickets.push_back(pool.submit([&ran] { return ++ran; }, [&](int) { ++completed; }));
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

}  // namespace
