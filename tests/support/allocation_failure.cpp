/*
 * Replaces the global operator new and delete family with malloc and free, so that a
 * FailAllocations guard can make allocations on its own thread throw std::bad_alloc from a size
 * threshold up. The constructor saves the thread's previous state and the destructor puts it back,
 * so guards nest. Every form of new goes through the plain operator new, where the threshold is
 * checked.
 */
#include "allocation_failure.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local, so a guard changes only the thread that made it; other threads keep allocating
// normally.
thread_local bool failing = false;
thread_local std::size_t fail_from = 0;

}  // namespace

FailAllocations::FailAllocations(std::size_t from_bytes) : was_failing_(failing), previous_(fail_from) {
  failing = true;
  fail_from = from_bytes;
}

FailAllocations::~FailAllocations() {
  failing = was_failing_;
  fail_from = previous_;
}

void* operator new(std::size_t size) {
  // With fail_from 0, the default, every allocation on this thread fails.
  if (failing && size >= fail_from) throw std::bad_alloc();
  // A size of 0 asks malloc for 1 byte, because malloc(0) may return null, which would be taken
  // for a failure.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
// Every form that pairs with the deletes below, so that nothing allocated by
// the library's own operator new is handed to free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // Turns the throw into nullptr, so the threshold applies to nothrow allocations too.
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& nothrow) noexcept { return ::operator new(size, nothrow); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
