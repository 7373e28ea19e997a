// A one-way signal for tests that must not depend on how fast the machine is:
// closed until something has happened (a request arrived, a line was written),
// then open for good. The mock holds replies behind gates, the process runner
// opens them at marks in a run's output, and tests wait on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

  bool is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Waits until the gate opens; false when `bound` passed first. The bound only
  // turns a test that went wrong into a failure instead of a hang.
  bool wait(std::chrono::milliseconds bound = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, bound, [this] { return open_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};
