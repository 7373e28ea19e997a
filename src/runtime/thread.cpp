#include "runtime/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <latch>
#include <memory>

#include "messages.h"

namespace {

constexpr size_t kStackSize = 2 * 1024 * 1024;

struct ThreadStart {
  const char* name;
  std::move_only_function<void()> body;
  std::latch named{1};
};

void* thread_main(void* argument) {
  // Shared with the starter, which waits on `named` and then lets go.
  std::unique_ptr<std::shared_ptr<ThreadStart>> handle(static_cast<std::shared_ptr<ThreadStart>*>(argument));
  std::shared_ptr<ThreadStart> start = std::move(*handle);
  handle.reset();
  // A thread names itself: naming another one means opening a file under
  // /proc, which could take a free standard descriptor.
#if defined(__APPLE__)
  pthread_setname_np(start->name);
#elif defined(__linux__)
  pthread_setname_np(pthread_self(), start->name);
#endif
  start->named.count_down();
  try {
    start->body();
  } catch (...) {
    // An exception leaving a thread would end the process by abort; it ends
    // as one that reaches main does, with its error line and status 2.
    print_current_exception();
    ::_exit(2);
  }
  return nullptr;
}

}  // namespace

std::expected<void, IoError> start_detached_thread(const char* name, std::move_only_function<void()> body) {
  auto start = std::make_shared<ThreadStart>(name, std::move(body));
  auto handle = std::make_unique<std::shared_ptr<ThreadStart>>(start);
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return std::unexpected(IoError::from_errno(code));
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int code = pthread_create(&thread, &attributes, thread_main, handle.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  handle.release();  // the thread owns it now
  // Returns once the thread carries its name, so that whoever looks at the
  // process's threads right after sees it.
  start->named.wait();
  return {};
}
