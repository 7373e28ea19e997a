/*
 * Tests Watch first on a single thread (first value wins, one-time and late notification, dropped
 * subscriptions, a callback dropping its own subscription), then with real threads for racing
 * publishers and for unsubscribing while a callback runs elsewhere.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

TEST(Watch, FirstPublishedValueWins) {
  Watch<std::string> watch;
  EXPECT_EQ(watch.current(), std::nullopt);
  EXPECT_EQ(watch.version(), 0u);
  EXPECT_TRUE(watch.publish("first"));
  EXPECT_FALSE(watch.publish("second"));
  EXPECT_EQ(watch.current(), "first");
  EXPECT_EQ(watch.version(), 1u);
}

TEST(Watch, SubscriberIsToldOnceAndCanReadTheValue) {
  Watch<int> watch;
  std::vector<std::optional<int>> seen;
  auto subscription = watch.subscribe([&] { seen.push_back(watch.current()); });
  EXPECT_TRUE(seen.empty());
  // The first publish moves the subscriber list out and calls it; the second finds a value already
  // held and returns false, so seen holds only 7.
  watch.publish(7);
  watch.publish(8);
  EXPECT_EQ(seen, (std::vector<std::optional<int>>{7}));
}

TEST(Watch, LateSubscriberIsToldAtOnce) {
  Watch<int> watch;
  watch.publish(3);
  int calls = 0;
  auto subscription = watch.subscribe([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Watch, DroppedSubscriptionIsNotCalled) {
  Watch<int> watch;
  int calls = 0;
  {
    // Destroyed at the end of this block, so its entry is erased before publish and only kept's
    // callback adds 10.
    auto subscription = watch.subscribe([&] { ++calls; });
  }
  auto kept = watch.subscribe([&] { calls += 10; });
  watch.publish(1);
  EXPECT_EQ(calls, 10);
}

TEST(Watch, CallbackMayDropItsOwnSubscription) {
  Watch<int> watch;
  Watch<int>::Subscription subscription;
  int calls = 0;
  subscription = watch.subscribe([&] {
    ++calls;
    // This reset runs on the publishing thread inside the callback, so unsubscribe finds no entry,
    // sees its own thread id and returns without waiting.
    subscription.reset();
  });
  watch.publish(1);
  EXPECT_EQ(calls, 1);
}

TEST(Watch, RacingPublishersLeaveExactlyOneValue) {
  for (int round = 0; round < 50; ++round) {
    Watch<int> watch;
    std::atomic<int> told = 0, stored = 0;
    auto subscription = watch.subscribe([&] { ++told; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        if (watch.publish(i)) ++stored;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), 1);
    EXPECT_EQ(told.load(), 1);
    EXPECT_EQ(watch.version(), 1u);
  }
}

TEST(Watch, UnsubscribeWaitsForACallbackRunningElsewhere) {
  for (int round = 0; round < 50; ++round) {
    Watch<int> watch;
    std::atomic<bool> running = false, finished = false;
    auto subscription = watch.subscribe([&] {
      running = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      finished = true;
    });
    // The callback runs outside the watch lock; reset here must block until delivery ends, so
    // finished is already true when checked.
    std::thread publisher([&] { watch.publish(1); });
    while (!running) std::this_thread::yield();
    subscription.reset();
    EXPECT_TRUE(finished.load());
    publisher.join();
  }
}
