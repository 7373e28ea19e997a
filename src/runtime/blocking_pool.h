// A few worker threads for blocking file work (status queries, opens, reads),
// so the loop thread never waits on a disk. A job's work runs on a worker; its
// result comes back to the loop thread through EventLoop::post and is handed
// to the job's completion there, unless the requester has dropped its ticket
// by then, in which case the result is thrown away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"

class BlockingPool {
  struct Job;

 public:
  // Held by whoever submitted a job. Dropping it (or cancel()) means the
  // completion will not run; work not yet started is skipped. Loop thread only.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept {
      cancel();
      job_ = std::move(other.job_);
      return *this;
    }
    ~Ticket() { cancel(); }
    void cancel() {
      if (job_) {
        job_->cancelled.store(true, std::memory_order_relaxed);
        job_.reset();
      }
    }
    bool active() const { return job_ != nullptr; }

   private:
    std::shared_ptr<Job> job_;
  };

  // Starts `threads` workers (at least one). The loop must outlive the pool.
  BlockingPool(EventLoop& loop, unsigned threads);
  // Lets the workers finish the jobs they are running and drops the rest.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work()` on a worker, then `done(result)` on the loop thread while the
  // returned ticket is still held. Either callable may be destroyed on either
  // thread, so they should capture plain pointers and values only.
  template <class Work, class Done>
  [[nodiscard]] Ticket submit(Work work, Done done) {
    auto job = std::make_shared<JobOf<Work, Done>>(std::move(work), std::move(done));
    enqueue(job);
    return Ticket(std::move(job));
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;     // on a worker
    virtual void finish() = 0;  // on the loop thread
    std::atomic<bool> cancelled = false;
  };

  template <class Work, class Done>
  struct JobOf final : Job {
    JobOf(Work w, Done d) : work(std::move(w)), done(std::move(d)) {}
    void run() override { result.emplace(work()); }
    void finish() override { done(std::move(*result)); }
    Work work;
    Done done;
    std::optional<std::invoke_result_t<Work&>> result;
  };

  void enqueue(std::shared_ptr<Job> job);
  void work_loop();

  EventLoop& loop_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  std::vector<std::thread> workers_;
};
