#include "runtime/permits.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

// Logs its number when it gets a permit, then does whatever the test asks.
struct Waiter : PermitWaiter {
  int number = 0;
  std::vector<int>* log = nullptr;
  std::function<void(Waiter&)> then;
  void on_permit() override {
    log->push_back(number);
    if (then) {
      then(*this);
    }
  }
};

std::vector<std::unique_ptr<Waiter>> make_waiters(int count, std::vector<int>& log) {
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < count; ++i) {
    waiters.push_back(std::make_unique<Waiter>());
    waiters.back()->number = i;
    waiters.back()->log = &log;
  }
  return waiters;
}

TEST(Permits, FreePermitsAreTakenAtOnceAndTheRestQueueInArrivalOrder) {
  Permits permits(2);
  std::vector<int> log;
  auto waiters = make_waiters(5, log);
  std::vector<bool> immediate;
  for (auto& waiter : waiters) {
    immediate.push_back(waiter->acquire_permit(permits));
  }
  EXPECT_EQ(immediate, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(permits.available(), 0u);
  EXPECT_TRUE(log.empty());

  waiters[1]->return_permit();
  waiters[0]->return_permit();
  EXPECT_EQ(log, (std::vector<int>{2, 3}));
  EXPECT_TRUE(waiters[2]->holds_permit());
  EXPECT_TRUE(waiters[4]->waits_for_permit());

  waiters[2]->return_permit();
  waiters[3]->return_permit();
  waiters[4]->return_permit();
  EXPECT_EQ(log, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(permits.available(), 2u);
  EXPECT_FALSE(permits.has_waiters());
}

TEST(Permits, DroppedWaitersLeaveTheQueueAndDroppedHoldersGiveTheirPermitBack) {
  Permits permits(1);
  std::vector<int> log;
  auto waiters = make_waiters(4, log);
  for (auto& waiter : waiters) {
    waiter->acquire_permit(permits);
  }
  waiters[1].reset();  // queued: leaves without a trace
  waiters[0].reset();  // holding: its permit passes on, skipping the dropped one
  EXPECT_EQ(log, (std::vector<int>{2}));
  waiters[2].reset();
  EXPECT_EQ(log, (std::vector<int>{2, 3}));
  waiters[3].reset();
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Permits, WaitersThatFinishAtOnceAreServedInOrderWithoutNesting) {
  Permits permits(1);
  std::vector<int> log;
  auto waiters = make_waiters(20000, log);
  int depth = 0;
  int deepest = 0;
  for (auto& waiter : waiters) {
    waiter->then = [&](Waiter& self) {
      ++depth;
      deepest = std::max(deepest, depth);
      self.return_permit();  // e.g. a record that learns the run is stopping
      --depth;
    };
    waiter->acquire_permit(permits);
  }
  waiters[0]->return_permit();
  ASSERT_EQ(log.size(), 19999u);
  for (int i = 0; i < 19999; ++i) {
    ASSERT_EQ(log[i], i + 1);
  }
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Permits, WaiterDroppedAfterItsGrantButBeforeBeingToldPassesThePermitOn) {
  Permits permits(2);
  std::vector<int> log;
  auto waiters = make_waiters(5, log);
  for (auto& waiter : waiters) {
    waiter->acquire_permit(permits);
  }
  // Waiter 2 is told first and drops waiter 3, which was granted in the same
  // delivery round (by the release inside waiter 2's call) but not yet told.
  waiters[2]->then = [&](Waiter&) {
    waiters[1]->return_permit();
    waiters[3].reset();
  };
  waiters[0]->return_permit();
  EXPECT_EQ(log, (std::vector<int>{2, 4}));
  EXPECT_TRUE(waiters[2]->holds_permit());
  EXPECT_TRUE(waiters[4]->holds_permit());
  EXPECT_EQ(permits.available(), 0u);
}

}  // namespace
