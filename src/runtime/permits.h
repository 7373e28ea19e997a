// Concurrency permits: a count of free permits and a first-come first-served
// queue of waiters, all on the loop thread. Each record in progress holds one
// permit from before its file read or request until its outcome is known.
//
// The waiter is the task itself (a base class with the queue links), so
// waiting allocates nothing, and dropping a task gives back whatever it held:
// a place in the queue or the permit.
#pragma once

#include <cstdint>

class Permits;

class PermitWaiter {
 public:
  PermitWaiter() = default;
  PermitWaiter(const PermitWaiter&) = delete;
  PermitWaiter& operator=(const PermitWaiter&) = delete;

  // Asks `permits` for one permit (neither holding nor waiting for one
  // already). Returns true when one was free and is now
  // held (on_permit is not called); otherwise the waiter joins the end of the
  // queue and on_permit() runs once the permit is handed to it.
  bool acquire_permit(Permits& permits);
  // Gives back a held permit, or leaves the queue; nothing when neither.
  void return_permit();
  bool holds_permit() const { return state_ == State::Holding; }
  bool waits_for_permit() const { return state_ == State::Queued || state_ == State::Granted; }

 protected:
  // The permit is now held. Runs inside the call that gave a permit back
  // (release, return_permit or a holder's destructor), never nested: permits
  // handed out meanwhile are delivered in queue order after this call returns.
  virtual void on_permit() = 0;
  ~PermitWaiter() { return_permit(); }

 private:
  friend class Permits;
  enum class State : unsigned char { Idle, Queued, Granted, Holding };
  State state_ = State::Idle;
  Permits* permits_ = nullptr;
  PermitWaiter* previous_ = nullptr;  // links in the queue or the granted list
  PermitWaiter* next_ = nullptr;
};

class Permits {
 public:
  explicit Permits(std::uint64_t count) : available_(count) {}
  Permits(const Permits&) = delete;
  Permits& operator=(const Permits&) = delete;

  std::uint64_t available() const { return available_; }
  bool has_waiters() const { return queue_.first != nullptr; }

  // Returns a permit: the first waiter gets it, or it becomes free.
  void release();

 private:
  friend class PermitWaiter;
  struct List {
    PermitWaiter* first = nullptr;
    PermitWaiter* last = nullptr;
    void push_back(PermitWaiter& waiter);
    void remove(PermitWaiter& waiter);
  };
  void deliver_grants();

  std::uint64_t available_;
  List queue_;    // waiting, in arrival order
  List granted_;  // handed a permit, on_permit not yet called
  bool delivering_ = false;
};
