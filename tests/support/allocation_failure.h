// Memory that runs out, on demand: while a FailAllocations lives, every
// allocation through operator new on the thread that made it, of at least the
// given size, throws std::bad_alloc. A test binary that uses it has its
// operator new replaced (by malloc and free) for all its allocations.
#pragma once

#include <cstddef>

class FailAllocations {
 public:
  explicit FailAllocations(std::size_t from_bytes = 0);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

 private:
  bool was_failing_;
  std::size_t previous_;
};
