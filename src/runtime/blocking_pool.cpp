#include "runtime/blocking_pool.h"

#include <algorithm>

BlockingPool::BlockingPool(EventLoop& loop, unsigned threads) : state_(std::make_shared<State>(loop)) {
  threads = std::max(threads, 1u);
  for (unsigned i = 0; i < threads; ++i) {
    std::thread([state = state_] { work_loop(state); }).detach();
  }
}

// The workers are not joined: an idle one ends as soon as it wakes, a busy
// one when its job returns, which may be never.
BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
  }
  state_->ready.notify_all();
}

void BlockingPool::enqueue(std::shared_ptr<Job> job) {
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
  }
  state_->ready.notify_one();
}

void BlockingPool::work_loop(const std::shared_ptr<State>& state) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(state->mutex);
      state->ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      if (state->stopping) {
        return;
      }
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    if (job->cancelled.load(std::memory_order_relaxed)) {
      continue;
    }
    job->run();
    // Posted under the lock, so that a pool ending meanwhile (and the loop
    // after it) is never touched: its end sets stopping under the same lock.
    std::lock_guard lock(state->mutex);
    if (state->stopping) {
      return;
    }
    // The ticket is looked at again on the loop thread, where it is dropped,
    // so a requester that went away meanwhile never sees the result.
    state->loop.post([job = std::move(job)] {
      if (!job->cancelled.load(std::memory_order_relaxed)) {
        job->finish();
      }
    });
  }
}
