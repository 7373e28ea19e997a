#include "runtime/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "io_error.h"

std::expected<void, std::string> init_curl_once() {
  // curl_global_init is not safe to race with other curl calls, so it runs
  // exactly once, before the first multi or easy handle exists.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) {
    return std::unexpected(std::string(curl_easy_strerror(result)));
  }
  return {};
}

void Timer::start(EventLoop& loop, Clock::time_point deadline, TimerHandler& handler) {
  cancel();
  handler_ = &handler;
  deadline_ = deadline;
  loop.add_timer(*this);
}

void Timer::cancel() {
  if (loop_ != nullptr) {
    loop_->remove_timer(*this);
  }
}

void pause_thread(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<std::unique_ptr<EventLoop>, LoopError> EventLoop::create(Pause pause) {
  if (auto ready = init_curl_once(); !ready) {
    return std::unexpected(LoopError{LoopError::Kind::Curl, ready.error()});
  }
  errno = 0;
  CURLM* multi = curl_multi_init();
  const int made_errno = errno;
  if (multi == nullptr) {
    return std::unexpected(LoopError{LoopError::Kind::Curl, "cannot make a libcurl multi handle"});
  }
  // libcurl makes its wake-up socket pair inside curl_multi_init and says
  // nothing when the system refuses it (no descriptors left, say); every later
  // wake-up would then be lost. One wake-up now tells, and errno still holds
  // the system's reason. The byte it leaves only makes the first poll return.
  if (const CURLMcode woken = curl_multi_wakeup(multi); woken != CURLM_OK) {
    curl_multi_cleanup(multi);
    return std::unexpected(LoopError{LoopError::Kind::NoWakeUp, made_errno != 0
                                                                    ? io_error_text(IoError::from_errno(made_errno))
                                                                    : std::string(curl_multi_strerror(woken))});
  }
  // Requests to the same host share HTTP/2 connections instead of opening one each.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  return std::unique_ptr<EventLoop>(new EventLoop(multi, pause));
}

EventLoop::~EventLoop() {
  for (Timer* timer : heap_) {
    timer->loop_ = nullptr;
  }
  curl_multi_cleanup(multi_);
}

namespace {

// A wait or a drive that libcurl refused: which of the two, its code, and
// the system's errno when it was the system's poll that failed.
struct Refusal {
  bool wait;
  CURLMcode code;
  int system_error;
};

std::optional<Refusal> wait_and_drive(CURLM* multi, int timeout_ms) {
  errno = 0;
  if (const CURLMcode waited = curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr); waited != CURLM_OK) {
    return Refusal{true, waited, waited == CURLM_UNRECOVERABLE_POLL ? errno : 0};
  }
  int running = 0;
  if (const CURLMcode performed = curl_multi_perform(multi, &running); performed != CURLM_OK) {
    return Refusal{false, performed, 0};
  }
  return std::nullopt;
}

// Memory, and the system's poll (refused when the system is short of it),
// may come back; a bad handle or an error inside libcurl never does.
bool may_pass(const Refusal& refusal) {
  return refusal.code == CURLM_OUT_OF_MEMORY || refusal.code == CURLM_UNRECOVERABLE_POLL;
}

std::string refusal_text(const Refusal& refusal) {
  return fmt::format("libcurl cannot {} its transfers: {}", refusal.wait ? "wait for" : "drive",
                     refusal.system_error != 0 ? io_error_text(IoError::from_errno(refusal.system_error))
                                               : std::string(curl_multi_strerror(refusal.code)));
}

// 1 ms after the first refusal in a row, doubling up to 100 ms: a passing
// shortage is soon over, and one that lasts costs no spinning core.
std::chrono::milliseconds pause_after(unsigned refusals) {
  return std::min(std::chrono::milliseconds(1 << std::min(refusals - 1, 7u)), std::chrono::milliseconds(100));
}

}  // namespace

std::expected<void, std::string> EventLoop::run_once() {
  // curl_multi_poll also wakes for curl's own timeouts and for wake-ups, so
  // the nearest timer is the only deadline to give it.
  if (const std::optional<Refusal> refused = wait_and_drive(multi_, poll_timeout_ms())) {
    if (!may_pass(*refused) || refusals_ == kRefusalsOutlived) {
      return std::unexpected(refusal_text(*refused));
    }
    ++refusals_;
    pause_(pause_after(refusals_));
    // What is due still runs: a wait that succeeded before a refused drive
    // may have taken the wake-up of a posted job, and no deadline waits for
    // the shortage to end.
  } else {
    refusals_ = 0;
  }
  dispatch_transfers();
  dispatch_posted();
  dispatch_timers();
  return {};
}

int EventLoop::poll_timeout_ms() const {
  // With nothing scheduled the loop still returns now and then, so a caller's
  // own state is looked at even if nobody wakes it.
  constexpr long long idle_ms = 60 * 60 * 1000;
  if (heap_.empty()) {
    return static_cast<int>(idle_ms);
  }
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline = heap_.front()->deadline_;
  if (deadline <= now) {
    return 0;
  }
  // Rounded up: waking a little early would only spin until the deadline.
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<long long>(wait, idle_ms));
}

std::expected<void, std::string> EventLoop::start_transfer(CURL* easy, TransferHandler& handler) {
  curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(&handler));
  const CURLMcode code = curl_multi_add_handle(multi_, easy);
  if (code != CURLM_OK) {
    return std::unexpected(std::string(curl_multi_strerror(code)));
  }
  ++transfers_;
  return {};
}

void EventLoop::cancel_transfer(CURL* easy) {
  // Removing the handle also drops a finished-transfer message still queued for it.
  if (curl_multi_remove_handle(multi_, easy) == CURLM_OK) {
    --transfers_;
  }
}

void EventLoop::dispatch_transfers() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    const CURLcode result = message->data.result;
    void* handler = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &handler);
    // The message dies with the removal; everything needed was copied above.
    curl_multi_remove_handle(multi_, easy);
    --transfers_;
    static_cast<TransferHandler*>(handler)->on_transfer_done(result);
  }
}

void EventLoop::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(job));
  }
  wake();
}

void EventLoop::wake() {
  // The wake-up worked when the loop was made, so a refusal now is passing
  // (the system short of buffers): the loop might otherwise sleep for an hour
  // on what was handed over. Full is no refusal: a byte already waits.
  for (unsigned refusals = 1; curl_multi_wakeup(multi_) != CURLM_OK; ++refusals) {
    pause_(pause_after(refusals));
  }
}

void EventLoop::dispatch_posted() {
  {
    std::lock_guard lock(posted_mutex_);
    if (posted_.empty()) {
      return;
    }
    // The two vectors trade places, so their capacity is reused round after round.
    std::swap(posted_, running_);
  }
  for (auto& job : running_) {
    job();
  }
  running_.clear();
}

void EventLoop::dispatch_timers() {
  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front()->deadline_ <= now) {
    Timer* timer = heap_.front();
    remove_timer(*timer);
    timer->handler_->on_timer(*timer);
  }
}

bool EventLoop::timer_before(const Timer* a, const Timer* b) const {
  if (a->deadline_ != b->deadline_) {
    return a->deadline_ < b->deadline_;
  }
  return a->sequence_ < b->sequence_;
}

void EventLoop::place(std::size_t index, Timer* timer) {
  heap_[index] = timer;
  timer->index_ = index;
}

void EventLoop::sift_up(std::size_t index) {
  Timer* timer = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!timer_before(timer, heap_[parent])) {
      break;
    }
    place(index, heap_[parent]);
    index = parent;
  }
  place(index, timer);
}

void EventLoop::sift_down(std::size_t index) {
  Timer* timer = heap_[index];
  const std::size_t size = heap_.size();
  while (true) {
    std::size_t child = 2 * index + 1;
    if (child >= size) {
      break;
    }
    if (child + 1 < size && timer_before(heap_[child + 1], heap_[child])) {
      ++child;
    }
    if (!timer_before(heap_[child], timer)) {
      break;
    }
    place(index, heap_[child]);
    index = child;
  }
  place(index, timer);
}

void EventLoop::add_timer(Timer& timer) {
  // In the heap first: a push that runs out of memory leaves the timer stopped.
  heap_.push_back(&timer);
  timer.loop_ = this;
  timer.sequence_ = next_sequence_++;
  sift_up(heap_.size() - 1);
}

void EventLoop::remove_timer(Timer& timer) {
  const std::size_t index = timer.index_;
  timer.loop_ = nullptr;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == &timer) {
    return;
  }
  place(index, last);
  // The moved timer may belong above or below its new place.
  if (index > 0 && timer_before(last, heap_[(index - 1) / 2])) {
    sift_up(index);
  } else {
    sift_down(index);
  }
}
