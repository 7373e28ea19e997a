#include "runtime/in_flight.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "runtime/permits.h"

namespace {

// A record that asks for a permit when it is made and logs when it gets one.
struct Task : PermitWaiter {
  Task(Permits& permits, int number, std::vector<int>& granted) : number(number), granted(granted) {
    acquire_permit(permits);
  }
  ~Task() { return_permit(); }
  void on_permit() override { granted.push_back(number); }
  int number;
  std::vector<int>& granted;
};

// Two records hold the permits and three wait behind them; however the
// records are dropped, no permit reaches a waiting one.
TEST(InFlight, DroppingRecordsHandsNoPermitToTheOnesWaiting) {
  for (const bool by_exception : {false, true}) {
    SCOPED_TRACE(by_exception ? "an exception passes" : "cleared");
    Permits permits(2);
    std::vector<int> granted;
    try {
      InFlight<Task> tasks;
      for (int number = 0; number < 5; ++number) tasks.emplace_back(permits, number, granted);
      if (by_exception) throw std::runtime_error("out of memory");
      tasks.clear();
      EXPECT_TRUE(tasks.empty());
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(granted, std::vector<int>{});
    EXPECT_EQ(permits.available(), 2u);
    EXPECT_FALSE(permits.has_waiters());
  }
}

}  // namespace
