// A value that is set at most once and that several parties look at: the first
// published value wins, later ones are dropped. Readers see the current value
// at once; subscribers are told once, when the value is set, so that an event
// loop waiting elsewhere can wake up and look.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

template <typename T>
class Watch {
 public:
  using Callback = std::function<void()>;

  // Unsubscribes when it goes away. It must not outlive its watch.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Watch* watch, uint64_t id) : watch_(watch), id_(id) {}
    Subscription(Subscription&& other) noexcept
        : watch_(std::exchange(other.watch_, nullptr)), id_(other.id_) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        reset();
        watch_ = std::exchange(other.watch_, nullptr);
        id_ = other.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }

    void reset() {
      if (watch_ != nullptr) std::exchange(watch_, nullptr)->unsubscribe(id_);
    }

   private:
    Watch* watch_ = nullptr;
    uint64_t id_ = 0;
  };

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Stores `value` unless a value is already held. Returns whether it was
  // stored; only then does the version move and are the subscribers called
  // (on this thread, after the lock is released, so they may read the watch).
  bool publish(T value) {
    std::vector<Subscriber> to_call;
    {
      std::unique_lock lock(mutex_);
      if (value_.has_value()) return false;
      value_ = std::move(value);
      ++version_;
      to_call.swap(subscribers_);
      delivering_ = true;
      delivering_thread_ = std::this_thread::get_id();
    }
    for (auto& subscriber : to_call) subscriber.callback();
    {
      std::unique_lock lock(mutex_);
      delivering_ = false;
      // Under the lock: a woken unsubscriber may destroy the watch at once.
      delivered_.notify_all();
    }
    return true;
  }

  std::optional<T> current() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // 0 while empty, 1 once a value is held.
  uint64_t version() const {
    std::shared_lock lock(mutex_);
    return version_;
  }

  // Calls `callback` once when a value is published. When one is already
  // held, `callback` is called at once, here: a late subscriber misses nothing.
  [[nodiscard]] Subscription subscribe(Callback callback) {
    {
      std::unique_lock lock(mutex_);
      if (!value_.has_value()) {
        uint64_t id = ++last_id_;
        subscribers_.push_back({id, std::move(callback)});
        return Subscription(this, id);
      }
    }
    callback();
    return {};
  }

 private:
  struct Subscriber {
    uint64_t id;
    Callback callback;
  };

  // After this returns, the callback is not running and will not run; called
  // from within a callback on the publishing thread, it does not wait.
  void unsubscribe(uint64_t id) {
    std::unique_lock lock(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end(); ++it) {
      if (it->id == id) {
        subscribers_.erase(it);
        return;
      }
    }
    // A publisher on another thread may be calling it right now: wait for it.
    if (delivering_thread_ == std::this_thread::get_id()) return;
    delivered_.wait(lock, [this] { return !delivering_; });
  }

  mutable std::shared_mutex mutex_;
  std::optional<T> value_;
  uint64_t version_ = 0;
  uint64_t last_id_ = 0;
  std::vector<Subscriber> subscribers_;
  bool delivering_ = false;  // subscribers are being called
  std::thread::id delivering_thread_;
  std::condition_variable_any delivered_;
};
