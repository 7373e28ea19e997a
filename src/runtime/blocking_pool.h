// A few worker threads for blocking file work (status queries, opens, reads),
// so the loop thread never waits on a disk. A job's work runs on a worker; its
// result comes back to the loop thread through EventLoop::post and is handed
// to the job's completion there, unless the requester has dropped its ticket
// by then, in which case the result is thrown away. The pool does not wait
// for a job that is under way when it ends: a read can block for good (a
// FIFO that nobody writes to), and the program must still be able to end.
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
  // Drops the jobs not yet started and returns at once. A worker busy with a
  // job finishes it on its own, throws the result away and ends; so a job's
  // work must own what it uses (it may outlive the pool and the loop).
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

  // Shared with the workers, which may outlive the pool.
  struct State {
    explicit State(EventLoop& l) : loop(l) {}
    EventLoop& loop;  // used only while the pool lives (stopping false)
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<Job>> queue;  // guarded by mutex
    bool stopping = false;                   // guarded by mutex
  };

  void enqueue(std::shared_ptr<Job> job);
  static void work_loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};
