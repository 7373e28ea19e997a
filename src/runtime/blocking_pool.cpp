#include "runtime/blocking_pool.h"

#include <algorithm>
#include <vector>

BlockingPool::BlockingPool(EventLoop& loop, unsigned threads, ThreadStarter start_thread)
    : state_(std::make_shared<State>(loop, std::max(threads, 1u))), start_thread_(start_thread) {}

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
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(job));
    // One more worker while the jobs waiting outnumber the idle workers.
    if (state_->queue.size() > state_->idle && state_->workers < state_->max_workers) {
      ++state_->workers;
      start = true;
    }
  }
  state_->ready.notify_one();
  if (!start || start_thread_("blocking", [state = state_] { work_loop(state); })) return;

  // The system refused the thread. The jobs wait for the workers there are;
  // with none at all they are lost.
  std::vector<std::shared_ptr<Job>> lost;
  {
    std::lock_guard lock(state_->mutex);
    if (--state_->workers == 0) {
      lost.assign(std::make_move_iterator(state_->queue.begin()), std::make_move_iterator(state_->queue.end()));
      state_->queue.clear();
    }
  }
  for (auto& job : lost) post_finish(*state_, std::move(job));
}

unsigned BlockingPool::idle_workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

void BlockingPool::post_finish(State& state, std::shared_ptr<Job> job) {
  // Posted under the lock, so that a pool ending meanwhile (and the loop
  // after it) is never touched: its end sets stopping under the same lock.
  std::lock_guard lock(state.mutex);
  if (state.stopping) return;
  // The ticket is looked at again on the loop thread, where it is dropped,
  // so a requester that went away meanwhile never sees the result.
  state.loop.post([job = std::move(job)] {
    if (!job->cancelled.load(std::memory_order_relaxed)) job->finish();
  });
}

void BlockingPool::work_loop(const std::shared_ptr<State>& state) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(state->mutex);
      ++state->idle;
      state->ready.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
      --state->idle;
      if (state->stopping) return;
      job = std::move(state->queue.front());
      state->queue.pop_front();
    }
    if (job->cancelled.load(std::memory_order_relaxed)) continue;
    job->run();
    post_finish(*state, std::move(job));
  }
}
