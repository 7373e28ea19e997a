// A few worker threads for blocking file work (status queries, opens, reads),
// so the loop thread never waits on a disk. A job's work runs on a worker; its
// result comes back to the loop thread through EventLoop::post and is handed
// to the job's completion there, unless the requester has dropped its ticket
// by then, in which case the result is thrown away. Workers are started when
// jobs need them, up to the pool's size, so a run that reads no file starts
// none. A job is lost, and its completion told so, when its work throws or
// when no worker can be started for it. The pool does not wait for a job that
// is under way when it ends: a read can block for good (a FIFO that nobody
// writes to), and the program must still be able to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "io_error.h"
#include "runtime/event_loop.h"
#include "runtime/thread.h"

// What a lost job's completion receives instead of a result.
struct JobLost {
  bool operator==(const JobLost&) const = default;
};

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

  // How a worker is started; tests give one that fails.
  using ThreadStarter = std::expected<void, IoError> (*)(const char* name, std::move_only_function<void()> body);

  // A pool of at most `threads` workers (at least one), none started yet.
  // The loop must outlive the pool.
  BlockingPool(EventLoop& loop, unsigned threads, ThreadStarter start_thread = start_detached_thread);
  // Drops the jobs not yet started and returns at once. A worker busy with a
  // job finishes it on its own, throws the result away and ends; so a job's
  // work must own what it uses (it may outlive the pool and the loop).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work()` on a worker, then `done(result)` on the loop thread while the
  // returned ticket is still held; `done` takes std::expected<result, JobLost>.
  // Either callable may be destroyed on either thread, so they should capture
  // plain pointers and values only.
  template <class Work, class Done>
  [[nodiscard]] Ticket submit(Work work, Done done) {
    auto job = std::make_shared<JobOf<Work, Done>>(std::move(work), std::move(done));
    enqueue(job);
    return Ticket(std::move(job));
  }

  // The workers waiting for a job at this moment; for tests of when a worker starts.
  unsigned idle_workers() const;

 private:
  struct Job {
    virtual ~Job() = default;
    // On a worker. Work that throws leaves no result.
    virtual void run() = 0;
    // On the loop thread: the result, or the loss when there is none.
    virtual void finish() = 0;
    std::atomic<bool> cancelled = false;
  };

  template <class Work, class Done>
  struct JobOf final : Job {
    using Result = std::invoke_result_t<Work&>;
    JobOf(Work w, Done d) : work(std::move(w)), done(std::move(d)) {}
    void run() override {
      try {
        result.emplace(work());
      } catch (...) {
        result.reset();
      }
    }
    void finish() override {
      if (result) {
        done(std::expected<Result, JobLost>(std::move(*result)));
      } else {
        done(std::expected<Result, JobLost>(std::unexpected(JobLost{})));
      }
    }
    Work work;
    Done done;
    std::optional<Result> result;
  };

  // Shared with the workers, which may outlive the pool.
  struct State {
    State(EventLoop& l, unsigned most) : loop(l), max_workers(most) {}
    EventLoop& loop;  // used only while the pool lives (stopping false)
    const unsigned max_workers;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::shared_ptr<Job>> queue;  // guarded by mutex
    unsigned workers = 0;                    // started; guarded by mutex
    unsigned idle = 0;                       // waiting for a job; guarded by mutex
    bool stopping = false;                   // guarded by mutex
  };

  void enqueue(std::shared_ptr<Job> job);
  // Hands the job's completion to the loop thread, unless the pool has ended.
  static void post_finish(State& state, std::shared_ptr<Job> job);
  static void work_loop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  ThreadStarter start_thread_;
};
