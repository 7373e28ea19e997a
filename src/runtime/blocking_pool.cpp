#include "runtime/blocking_pool.h"

#include <algorithm>

BlockingPool::BlockingPool(EventLoop& loop, unsigned threads) : loop_(loop) {
  threads = std::max(threads, 1u);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { work_loop(); });
  }
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void BlockingPool::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void BlockingPool::work_loop() {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job->cancelled.load(std::memory_order_relaxed)) {
      continue;
    }
    job->run();
    // The ticket is looked at again on the loop thread, where it is dropped,
    // so a requester that went away meanwhile never sees the result.
    loop_.post([job = std::move(job)] {
      if (!job->cancelled.load(std::memory_order_relaxed)) {
        job->finish();
      }
    });
  }
}
