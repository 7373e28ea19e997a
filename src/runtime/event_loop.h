// The one event loop of a run, on the main thread: a libcurl multi handle that
// carries every transfer, a heap of timers and a queue of jobs that other
// threads hand over. It sleeps in curl_multi_poll until a socket, the nearest
// timer or a wake-up needs it; nothing polls on an interval.
//
// Everything but post() and wake() is for the loop thread only. Handlers and
// timers are plain objects owned by the code that waits (no allocation per
// event); the loop holds pointers to them while they are pending, so they must
// stay put (they cannot be copied or moved) and are forgotten when dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

class EventLoop;

// Initialises libcurl for the whole process, once; safe from any thread.
// Returns curl's error text on failure.
std::expected<void, std::string> init_curl_once();

// Told that a transfer started with EventLoop::start_transfer has ended.
struct TransferHandler {
  virtual void on_transfer_done(CURLcode result) = 0;

 protected:
  ~TransferHandler() = default;
};

class Timer;

// Told that a timer's deadline has passed; one handler may own several timers
// (say a deadline and a retry sleep) and tell them apart by address.
struct TimerHandler {
  virtual void on_timer(Timer& timer) = 0;

 protected:
  ~TimerHandler() = default;
};

// One pending deadline in the loop's timer heap. Dropping a pending timer
// cancels it; a cancelled timer never fires.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: handler.on_timer(*this) runs on the loop thread once `deadline`
  // has passed. Re-arming a pending timer moves it to the new deadline.
  void start(EventLoop& loop, Clock::time_point deadline, TimerHandler& handler);
  void cancel();
  bool pending() const { return loop_ != nullptr; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  friend class EventLoop;
  EventLoop* loop_ = nullptr;  // set while pending
  TimerHandler* handler_ = nullptr;
  Clock::time_point deadline_{};
  std::uint64_t sequence_ = 0;  // equal deadlines fire in the order they were set
  std::size_t index_ = 0;       // position in the heap
};

// Why a loop could not be made: libcurl itself failed, or the loop could not
// be woken from another thread (a loop that sleeps through what other threads
// hand over would hang the run, so it is not made at all).
struct LoopError {
  enum class Kind { Curl, NoWakeUp };
  Kind kind;
  std::string cause;
};

// Sleeps the calling thread for `duration`: how a loop pauses between tries
// that were refused.
void pause_thread(std::chrono::milliseconds duration);

class EventLoop {
 public:
  using Clock = Timer::Clock;
  // How the loop pauses after a refused wait, drive or wake-up; tests give
  // one that notes the pauses instead of taking them.
  using Pause = void (*)(std::chrono::milliseconds duration);

  // A loop with its multi handle and a working wake-up, or why there is none.
  static std::expected<std::unique_ptr<EventLoop>, LoopError> create(Pause pause = pause_thread);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Waits until something is ready (a socket, a due timer, a posted job or a
  // wake-up) and dispatches it: finished transfers, then posted jobs, then due
  // timers. Returns after one such round, so the caller can look at its own
  // state and call again while it is not done.
  //
  // A wait or a drive of the transfers that libcurl refuses for want of
  // memory or of the system's poll may pass: the round then pauses (a little
  // longer each time in a row), dispatches what is due all the same and
  // returns as usual. It fails, with nothing dispatched, when libcurl refuses
  // for any other reason, or kRefusalsOutlived rounds in a row were refused
  // and this one is too (about a second of pauses): calling again would only
  // be refused again. The text says what libcurl could not do, and why.
  std::expected<void, std::string> run_once();
  static constexpr unsigned kRefusalsOutlived = 15;

  // Adds an easy handle to the multi handle; handler.on_transfer_done runs on
  // the loop thread when it ends, after the handle has left the multi handle
  // (so the handler may reuse it). Returns curl's text when it cannot be added.
  std::expected<void, std::string> start_transfer(CURL* easy, TransferHandler& handler);
  // Takes an unfinished transfer out; its handler is never called.
  void cancel_transfer(CURL* easy);
  std::size_t transfers() const { return transfers_; }

  // From any thread: runs `job` on the loop thread during a coming run_once,
  // waking the loop if it sleeps. Jobs run in the order they were posted.
  void post(std::move_only_function<void()> job);
  // From any thread: makes a sleeping run_once return (for producers that
  // hand data over through their own channel). A wake-up the system refuses
  // for the moment is tried again until it is taken, so none is lost.
  void wake();

  // The multi handle, for settings that belong to the connection pool.
  CURLM* multi() const { return multi_; }
  std::size_t timers() const { return heap_.size(); }

 private:
  friend class Timer;
  EventLoop(CURLM* multi, Pause pause) : multi_(multi), pause_(pause) {}

  void add_timer(Timer& timer);
  void remove_timer(Timer& timer);
  bool timer_before(const Timer* a, const Timer* b) const;
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);
  void place(std::size_t index, Timer* timer);

  int poll_timeout_ms() const;
  void dispatch_transfers();
  void dispatch_posted();
  void dispatch_timers();

  CURLM* multi_;
  const Pause pause_;
  unsigned refusals_ = 0;  // rounds refused in a row
  std::size_t transfers_ = 0;
  std::vector<Timer*> heap_;
  std::uint64_t next_sequence_ = 0;

  std::mutex posted_mutex_;
  std::vector<std::move_only_function<void()>> posted_;   // guarded by posted_mutex_
  std::vector<std::move_only_function<void()>> running_;  // loop thread only
};
