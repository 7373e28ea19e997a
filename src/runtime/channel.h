// A bounded channel that carries values from plain threads to one receiver.
// Senders block while the channel is full; the receiver takes values without
// blocking and learns of new ones through a notifier, so an event loop can
// sleep until something arrives. Dropping the receiver wakes blocked senders,
// whose sends then fail: that is how a producer learns nobody reads any more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

struct ChannelEmpty {
  bool operator==(const ChannelEmpty&) const = default;
};
// Every sender is gone and every value has been taken.
struct ChannelClosed {
  bool operator==(const ChannelClosed&) const = default;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity);

template <class T>
using TryReceive = std::variant<T, ChannelEmpty, ChannelClosed>;

namespace channel_detail {

template <class T>
struct State {
  explicit State(size_t capacity) : slots(capacity) {}

  std::mutex mutex;
  std::condition_variable space;   // senders wait here while the ring is full
  std::condition_variable filled;  // a blocking receive waits here
  std::vector<std::optional<T>> slots;
  size_t head = 0;
  size_t count = 0;
  size_t senders = 1;
  size_t senders_waiting = 0;
  bool receiver_waiting = false;
  bool receiver_alive = true;
  std::function<void()> notifier;

  // Called with the mutex held, after the ring went from empty to non-empty or
  // the last sender left.
  void wake_receiver() {
    if (notifier) notifier();
    if (receiver_waiting) filled.notify_one();
  }
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0 && state_->receiver_alive) state_->wake_receiver();
  }

  // Blocks while the channel is full. Returns false, dropping the value, once
  // the receiver is gone. Never call it from an event loop's thread.
  [[nodiscard]] bool send(T value) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.receiver_alive && s.count == s.slots.size()) {
      ++s.senders_waiting;
      s.space.wait(lock);
      --s.senders_waiting;
    }
    if (!s.receiver_alive) return false;
    s.slots[(s.head + s.count) % s.slots.size()].emplace(std::move(value));
    if (++s.count == 1) s.wake_receiver();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::vector<std::optional<T>> left;  // destroyed after the lock is released
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->notifier = nullptr;
      left.swap(state_->slots);
      state_->count = 0;
      state_->space.notify_all();
    }
  }

  // Installs the function called when a value arrives in the empty channel or
  // the last sender leaves. It runs on the sender's thread with the channel's
  // lock held, so it must be quick and must not touch the channel (waking an
  // event loop is what it is for). Set it before the first try_receive.
  void set_notifier(std::function<void()> notifier) {
    std::lock_guard lock(state_->mutex);
    state_->notifier = std::move(notifier);
  }

  // Takes the oldest value without blocking; a sender blocked on a full
  // channel wakes up.
  TryReceive<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->count == 0) {
      if (state_->senders == 0) return ChannelClosed{};
      return ChannelEmpty{};
    }
    return take();
  }

  // Waits for the oldest value; nullopt once the channel is closed and empty.
  // For plain threads only.
  std::optional<T> receive() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    while (s.count == 0 && s.senders > 0) {
      s.receiver_waiting = true;
      s.filled.wait(lock);
      s.receiver_waiting = false;
    }
    if (s.count == 0) return std::nullopt;
    return take();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // With the mutex held and count > 0.
  T take() {
    auto& s = *state_;
    auto& slot = s.slots[s.head];
    T value = std::move(*slot);
    slot.reset();
    s.head = (s.head + 1) % s.slots.size();
    --s.count;
    if (s.senders_waiting > 0) s.space.notify_one();
    return value;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A channel holding at most capacity (>= 1) values, with one sender (copy it
// for more) and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}
