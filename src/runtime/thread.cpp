#include "runtime/thread.h"

#include <pthread.h>

#include <memory>

namespace {

constexpr size_t kStackSize = 2 * 1024 * 1024;

struct ThreadStart {
  const char* name;
  std::move_only_function<void()> body;
};

void* thread_main(void* argument) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
#if defined(__APPLE__)
  pthread_setname_np(start->name);  // a thread can only name itself there
#endif
  start->body();
  return nullptr;
}

}  // namespace

std::expected<void, IoError> start_detached_thread(const char* name, std::move_only_function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{name, std::move(body)});
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) return std::unexpected(IoError::from_errno(code));
  pthread_attr_setstacksize(&attributes, kStackSize);
  pthread_t thread;
  const int code = pthread_create(&thread, &attributes, thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (code != 0) return std::unexpected(IoError::from_errno(code));
  start.release();  // the thread owns it now
#if defined(__linux__)
  // Named before it is detached, so the name is there as soon as we return.
  pthread_setname_np(thread, name);
#endif
  pthread_detach(thread);
  return {};
}
