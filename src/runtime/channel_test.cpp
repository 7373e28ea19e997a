/*
 * Tests drive the channel only through make_channel, send, try_receive, receive, set_notifier and
 * the destructors, checking value order, closing, notifier calls, blocking at capacity and failed
 * sends. To close a channel, a test ends the sender's life: it moves the sender into a scoped
 * local or into a producer thread, whose exit destroys it. A blocking send runs on another thread
 * or a std::async task so the test thread can take values or drop the receiver.
 */
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace {

// These read which alternative of TryReceive came back without moving the value out.
template <class T>
bool is_empty(const TryReceive<T>& result) {
  return std::holds_alternative<ChannelEmpty>(result);
}
template <class T>
bool is_closed(const TryReceive<T>& result) {
  return std::holds_alternative<ChannelClosed>(result);
}

}  // namespace

TEST(Channel, KeepsOrderAndClosesAfterTheLastValue) {
  auto [sender, receiver] = make_channel<std::string>(4);
  EXPECT_TRUE(is_empty(receiver.try_receive()));
  EXPECT_TRUE(sender.send("a"));
  EXPECT_TRUE(sender.send("b"));
  { auto gone = std::move(sender); }
  EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "a");
  EXPECT_EQ(std::get<std::string>(receiver.try_receive()), "b");
  EXPECT_TRUE(is_closed(receiver.try_receive()));
  EXPECT_TRUE(is_closed(receiver.try_receive()));
}

TEST(Channel, ClosesOnlyWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>(2);
  // The copy raises senders to 2; the optional lets reset destroy it at a chosen point.
  auto copy = std::make_optional(sender);
  { auto gone = std::move(sender); }
  EXPECT_TRUE(is_empty(receiver.try_receive()));
  EXPECT_TRUE(copy->send(7));
  copy.reset();
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 7);
  EXPECT_TRUE(is_closed(receiver.try_receive()));
}

TEST(Channel, NotifierRunsOnceAfterTheReceiverFoundTheChannelEmpty) {
  auto [sender, receiver] = make_channel<int>(4);
  std::atomic<int> calls = 0;
  receiver.set_notifier([&] { ++calls; });
  EXPECT_TRUE(is_empty(receiver.try_receive()));
  EXPECT_TRUE(sender.send(1));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sender.send(2));  // the receiver has not looked since
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 1);
  EXPECT_TRUE(sender.send(3));  // still busy taking values: no call
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 2);
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 3);
  EXPECT_TRUE(is_empty(receiver.try_receive()));
  { auto gone = std::move(sender); }
  // After the empty try_receive just above, receiver_idle is set, so the last sender's destructor
  // calls the notifier a second time.
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(is_closed(receiver.try_receive()));
}

TEST(Channel, FullChannelBlocksTheSenderUntilAValueIsTaken) {
  auto [sender, receiver] = make_channel<int>(2);
  std::atomic<int> sent = 0;
  // The thread owns the only sender, so its exit closes the channel; that is what lets receive end
  // with nullopt below.
  std::thread producer([&, sender = std::move(sender)]() mutable {
    for (int i = 0; i < 3; ++i) {
      if (!sender.send(i)) return;
      ++sent;
    }
  });
  while (sent < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sent, 2);  // the third send waits for room
  // The refill moves 0 and 1 into the batch (outstanding 2); handing out 0 makes handed 1, so
  // full() gives 0+2-1=1 below 2 and the third send goes through.
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 0);
  producer.join();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(Channel, SenderNeverGetsMoreThanTheCapacityAheadOfTheReceiver) {
  constexpr size_t kCapacity = 4;
  constexpr int kValues = 2000;
  auto [sender, receiver] = make_channel<int>(kCapacity);
  std::atomic<size_t> handed_out = 0;
  std::atomic<size_t> most_ahead = 0;
  std::thread producer([&, sender = std::move(sender)]() mutable {
    for (int i = 0; i < kValues; ++i) {
      ASSERT_TRUE(sender.send(i));
      // The receiver counts a value after taking it, so this can overstate by
      // the one value in the middle of being taken, never understate.
      const size_t ahead = static_cast<size_t>(i + 1) - handed_out.load();
      if (ahead > most_ahead) most_ahead = ahead;
    }
  });
  for (int expected = 0; expected < kValues;) {
    auto taken = receiver.try_receive();
    if (auto* value = std::get_if<int>(&taken)) {
      ASSERT_EQ(*value, expected++);
      ++handed_out;
      // Pauses let the producer fill the channel, so the bound is tested while it is blocked.
      if (expected % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_LE(most_ahead, kCapacity + 1);
  EXPECT_TRUE(is_closed(receiver.try_receive()));
}

// A value counts against the capacity until it is handed out, also when no
// sender was waiting at that moment and the receiver then stops taking.
TEST(Channel, ValuesHandedOutLeaveRoomAfterTheReceiverStopsTaking) {
  auto [sender, receiver] = make_channel<int>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(sender.send(i));
  // After two hand-outs with no sender blocked, release has not run: outstanding stays 4 and
  // handed is 2, so full() gives 0+4-2=2 and then 1+4-2=3, both below 4, leaving room for both
  // sends.
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 0);
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 1);
  auto refill = std::async(std::launch::async, [&sender] { return sender.send(4) && sender.send(5); });
  // Bounded, so that a channel that does block fails the test instead of hanging it.
  const bool finished = refill.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!finished) {
    // The future from std::async waits in its destructor, so dropping the receiver fails the stuck
    // sends and lets the test end.
    auto gone = std::move(receiver);
  }
  ASSERT_TRUE(finished);
  EXPECT_TRUE(refill.get());
  for (int expected = 2; expected < 6; ++expected) EXPECT_EQ(std::get<int>(receiver.try_receive()), expected);
}

TEST(Channel, DroppingTheReceiverFailsABlockedSend) {
  auto [sender, receiver] = make_channel<std::string>(1);
  ASSERT_TRUE(sender.send("fills the channel"));
  auto blocked = std::async(std::launch::async, [&sender] { return sender.send("waits"); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  { auto gone = std::move(receiver); }
  // The receiver's destructor clears receiver_alive and wakes every waiting sender, whose loop
  // then returns false.
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(sender.send("later"));
}

TEST(Channel, ManyValuesCrossThreadsInOrder) {
  auto [sender, receiver] = make_channel<int>(8);
  constexpr int kValues = 100000;
  std::thread producer([sender = std::move(sender)]() mutable {
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(sender.send(i));
  });
  int expected = 0;
  while (auto value = receiver.receive()) ASSERT_EQ(*value, expected++);
  producer.join();
  EXPECT_EQ(expected, kValues);
}
