// A bounded channel that carries values from plain threads to one receiver.
// Senders block while the channel is full; the receiver takes values without
// blocking and learns of new ones through a notifier, so an event loop can
// sleep until something arrives. Dropping the receiver wakes blocked senders,
// whose sends then fail: that is how a producer learns nobody reads any more.
#pragma once

#include <atomic>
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
  std::condition_variable space;   // a sender waits here while the channel is full
  std::condition_variable filled;  // a blocking receive waits here
  std::vector<std::optional<T>> slots;
  size_t head = 0;
  size_t queued = 0;       // values in the ring
  size_t outstanding = 0;  // values the receiver took in a batch and has not yet accounted for
  // Of those, the ones already handed out; counted by the receiver without the
  // lock, so that a sender sees the room they left even while the receiver has
  // stopped taking (a run whose window is full).
  std::atomic<size_t> handed = 0;
  size_t senders = 1;
  size_t senders_waiting = 0;
  std::atomic<bool> sender_blocked = false;  // read by the receiver without the lock
  bool receiver_waiting = false;
  bool receiver_idle = false;  // try_receive found nothing and nobody has told it since
  bool receiver_alive = true;
  std::function<void()> notifier;

  // With the mutex held.
  bool full() const { return queued + outstanding - handed.load() >= slots.size(); }

  // Called with the mutex held, after the ring went from empty to non-empty or
  // the last sender left. A busy receiver comes back by itself, so only an
  // idle one is notified.
  void wake_receiver() {
    if (receiver_idle && notifier) {
      receiver_idle = false;
      notifier();
    }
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
    while (s.receiver_alive && s.full()) {
      ++s.senders_waiting;
      s.sender_blocked.store(true);
      // A value handed out before the receiver could see the flag is seen
      // here; any later one makes the receiver wake us.
      if (s.full()) s.space.wait(lock);
      if (--s.senders_waiting == 0) s.sender_blocked.store(false, std::memory_order_relaxed);
    }
    if (!s.receiver_alive) return false;
    s.slots[(s.head + s.queued) % s.slots.size()].emplace(std::move(value));
    if (++s.queued == 1) s.wake_receiver();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// Takes values in batches: one lock moves every queued value out, so the
// receiver does not contend with the sender for every value. A value counts
// against the capacity until it has been handed out.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    swap(other);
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
      state_->queued = 0;
      state_->space.notify_all();
    }
  }

  // Installs the function called once, after try_receive found the channel
  // empty, when a value arrives or the last sender leaves. It runs on the
  // sender's thread with the channel's lock held, so it must be quick and must
  // not touch the channel (waking an event loop is what it is for).
  void set_notifier(std::function<void()> notifier) {
    std::lock_guard lock(state_->mutex);
    state_->notifier = std::move(notifier);
  }

  // Takes the oldest value without blocking; a sender blocked on a full
  // channel wakes up.
  TryReceive<T> try_receive() {
    if (next_ < batch_.size()) return hand_out();
    {
      std::lock_guard lock(state_->mutex);
      refill();
      if (next_ == batch_.size()) {
        if (state_->senders == 0) return ChannelClosed{};
        state_->receiver_idle = true;
        return ChannelEmpty{};
      }
    }
    return hand_out();
  }

  // Waits for the oldest value; nullopt once the channel is closed and empty.
  // For plain threads only.
  std::optional<T> receive() {
    if (next_ < batch_.size()) return hand_out();
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    refill();
    while (next_ == batch_.size() && s.senders > 0) {
      s.receiver_waiting = true;
      s.filled.wait(lock);
      s.receiver_waiting = false;
      refill();
    }
    if (next_ == batch_.size()) return std::nullopt;
    lock.unlock();
    return hand_out();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(size_t capacity);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
    batch_.reserve(state_->slots.size());
  }

  void swap(Receiver& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(batch_, other.batch_);
    std::swap(next_, other.next_);
  }

  T hand_out() {
    T value = std::move(batch_[next_++]);
    state_->handed.fetch_add(1);
    // A sender waiting for room gets the places freed so far at once.
    if (state_->sender_blocked.load()) {
      std::lock_guard lock(state_->mutex);
      release();
    }
    return value;
  }

  // With the mutex held: gives back the places of the values handed out.
  void release() {
    auto& s = *state_;
    s.outstanding -= s.handed.exchange(0);
    if (s.senders_waiting > 0) s.space.notify_one();
  }

  // With the mutex held and the batch used up: moves every queued value over.
  void refill() {
    auto& s = *state_;
    batch_.clear();
    next_ = 0;
    for (; s.queued > 0; --s.queued) {
      auto& slot = s.slots[s.head];
      batch_.push_back(std::move(*slot));
      slot.reset();
      s.head = (s.head + 1) % s.slots.size();
      ++s.outstanding;
    }
    release();
  }

  std::shared_ptr<channel_detail::State<T>> state_;
  std::vector<T> batch_;  // taken from the ring, handed out from next_
  size_t next_ = 0;
};

// A channel holding at most capacity (>= 1) values, with one sender (copy it
// for more) and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}
