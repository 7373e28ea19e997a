// The records in flight, in input order: a deque that drops its elements from
// the back, when asked and when it is destroyed (an exception on its way out
// included). Records take their permits in input order, so the ones still
// waiting for a permit are behind every one that holds one: dropped from the
// back, they leave the permit queue before a holder gives its permit back, and
// tearing down never hands a permit to a record that would then start work.
#pragma once

#include <deque>
#include <utility>

template <class T>
class InFlight {
 public:
  InFlight() = default;
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() { clear(); }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  T& front() { return items_.front(); }
  void pop_front() { items_.pop_front(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }

  // Drops every element, the last first.
  void clear() {
    while (!items_.empty()) items_.pop_back();
  }

 private:
  std::deque<T> items_;
};
