#include "runtime/permits.h"

void Permits::List::push_back(PermitWaiter& waiter) {
  waiter.previous_ = last;
  waiter.next_ = nullptr;
  if (last != nullptr) {
    last->next_ = &waiter;
  } else {
    first = &waiter;
  }
  last = &waiter;
}

void Permits::List::remove(PermitWaiter& waiter) {
  if (waiter.previous_ != nullptr) {
    waiter.previous_->next_ = waiter.next_;
  } else {
    first = waiter.next_;
  }
  if (waiter.next_ != nullptr) {
    waiter.next_->previous_ = waiter.previous_;
  } else {
    last = waiter.previous_;
  }
  waiter.previous_ = nullptr;
  waiter.next_ = nullptr;
}

bool PermitWaiter::acquire_permit(Permits& permits) {
  permits_ = &permits;
  if (permits.available_ > 0) {
    --permits.available_;
    state_ = State::Holding;
    return true;
  }
  state_ = State::Queued;
  permits.queue_.push_back(*this);
  return false;
}

void PermitWaiter::return_permit() {
  switch (state_) {
    case State::Idle:
      return;
    case State::Queued:
      permits_->queue_.remove(*this);
      state_ = State::Idle;
      return;
    case State::Granted:
      // Handed a permit but not yet told: it goes on to the next waiter.
      permits_->granted_.remove(*this);
      state_ = State::Idle;
      permits_->release();
      return;
    case State::Holding:
      state_ = State::Idle;
      permits_->release();
      return;
  }
}

void Permits::release() {
  PermitWaiter* waiter = queue_.first;
  if (waiter == nullptr) {
    ++available_;
    return;
  }
  queue_.remove(*waiter);
  waiter->state_ = PermitWaiter::State::Granted;
  granted_.push_back(*waiter);
  deliver_grants();
}

void Permits::deliver_grants() {
  // A waiter told of its permit may finish at once and release it again; the
  // grant that makes is queued here instead of nesting another call, so a long
  // chain of such records cannot run the stack out.
  if (delivering_) {
    return;
  }
  delivering_ = true;
  while (PermitWaiter* waiter = granted_.first) {
    granted_.remove(*waiter);
    waiter->state_ = PermitWaiter::State::Holding;
    waiter->on_permit();
  }
  delivering_ = false;
}
