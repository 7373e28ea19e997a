// Loaded into a program under test with LD_PRELOAD (tests/support/syscall_faults.h
// sets it up): its reads and writes come back short or interrupted, chosen
// calls fail with a chosen errno from their Nth call on, and libcurl, when it
// is opened, comes with a stand-in whose handle constructors return nothing
// and whose multi calls return an error (curl_refusals.cpp). Only calls made through the dynamic linker are caught:
// the program's own and its libraries', not the C library's inner ones.
//
// The plan is read once, before main. The wrappers then only read it, ask
// the system about the descriptor and count with atomics and a counter of
// the thread's own: safe on any thread and in a signal handler. As the program
// ends, the calls made are added to a file when the plan names one.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fault_plan.h"

namespace {

using namespace fault_plan;

Plan plan;
std::atomic<unsigned> calls[kCallCount];
// Calls this thread made that could have been interrupted. Initial-exec, so
// that a signal handler reaching it never allocates.
[[gnu::tls_model("initial-exec")]] thread_local unsigned interruptible_calls = 0;
char curl_refusals_path[4096];
// Bit i: descriptor i was opened from a path the plan names.
std::atomic<uint64_t> named_fds;

template <class F>
F* next(F*& real, const char* name) {
  if (real == nullptr) real = reinterpret_cast<F*>(::dlsym(RTLD_NEXT, name));
  return real;
}

using ReadCall = ssize_t(int, void*, size_t);
using WriteCall = ssize_t(int, const void*, size_t);
using OpenCall = int(const char*, int, ...);
using CloseCall = int(int);
using PipeCall = int(int*);
using PollCall = int(pollfd*, nfds_t, int);
using ThreadCall = int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using DlopenCall = void*(const char*, int);
using FstatCall = int(int, struct stat*);
ReadCall* real_read;
WriteCall* real_write;
OpenCall* real_open;
CloseCall* real_close;
PipeCall* real_pipe;
PollCall* real_poll;
ThreadCall* real_thread;
DlopenCall* real_dlopen;
FstatCall* real_fstat;

// Resolved before main, while the process still has one thread.
[[gnu::constructor(101)]] void load() {
  plan = decode(std::getenv(kVariable));
  next(real_read, "read");
  next(real_write, "write");
  next(real_open, "open");
  next(real_close, "close");
  next(real_pipe, "pipe");
  next(real_poll, "poll");
  next(real_thread, "pthread_create");
  next(real_dlopen, "dlopen");
  next(real_fstat, "fstat");
  Dl_info self;
  if (::dladdr(reinterpret_cast<void*>(&load), &self) != 0 && self.dli_fname != nullptr) {
    const char* slash = std::strrchr(self.dli_fname, '/');
    const size_t directory = slash == nullptr ? 0 : static_cast<size_t>(slash - self.dli_fname + 1);
    if (directory + std::strlen(kCurlRefusals) < sizeof curl_refusals_path) {
      std::memcpy(curl_refusals_path, self.dli_fname, directory);
      std::strcpy(curl_refusals_path + directory, kCurlRefusals);
    }
  }
}

// The calls counted here (libcurl's are the stand-in's), for a test that
// asks how many the program made.
[[gnu::destructor]] void add_counts() { fault_plan::add_counts(plan, calls, 0, CurlEasyInit); }

// A descriptor the plan is about: one it names (or any, when it names none),
// opened from a path it names (when it names one), of a kind it names (a
// file, a pipe or a device); never a socket or an eventfd, whose reads and
// writes are libcurl's or whole by nature.
bool aimed_at(int fd) {
  if (plan.fds != 0 && (fd < 0 || fd >= 64 || ((plan.fds >> fd) & 1) == 0)) return false;
  if (plan.path[0] != '\0' && (fd < 0 || fd >= 64 || ((named_fds.load() >> fd) & 1) == 0)) return false;
  struct stat status;
  if (next(real_fstat, "fstat")(fd, &status) != 0) return false;
  const uint8_t kinds = plan.kinds != 0 ? plan.kinds : Files | Pipes | Devices;
  const uint8_t kind = S_ISREG(status.st_mode)    ? Files
                       : S_ISFIFO(status.st_mode) ? Pipes
                       : S_ISCHR(status.st_mode)  ? Devices
                                                  : 0;
  return (kinds & kind) != 0;
}

// Only a call that could wait can be interrupted: none on a descriptor that
// does not block.
bool may_block(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

constexpr int kGoesThrough = -1;

// The errno with which the call fails before it goes through (EINTR when it
// is interrupted, the plan's when it is at or past the failing call), or
// kGoesThrough.
int failure_of(Call call, bool blocking) {
  if (plan.interrupt_every != 0 && (plan.interrupted >> call & 1) != 0 && blocking) {
    if (interruptible_calls++ % plan.interrupt_every == 0) return EINTR;
  }
  const unsigned made = calls[call].fetch_add(1) + 1;
  if (fails(plan.fail[call], made)) return plan.fail[call].code;
  return kGoesThrough;
}

// -1 with errno set, as a failed call returns.
int fail_with(int code) {
  errno = code;
  return -1;
}

size_t piece_of(size_t count) { return plan.piece != 0 && count > plan.piece ? plan.piece : count; }

// Calls that name a file count and fail only when the plan names no path or
// the file's path contains it; calls on a descriptor, only when the plan
// names no path or the descriptor was opened from such a path.
bool path_named(const char* path) {
  return plan.path[0] == '\0' || (path != nullptr && std::strstr(path, plan.path) != nullptr);
}
bool fd_named(int fd) {
  return plan.path[0] == '\0' || (fd >= 0 && fd < 64 && ((named_fds.load() >> fd) & 1) != 0);
}

// A call that fails before it goes through when it is aimed at (its path or
// descriptor named) and its turn has come; else the real one, found by name.
#define FAIL_OR_CALL(call, aimed, name, ...)                                 \
  do {                                                                      \
    if (aimed) {                                                            \
      if (const int code = failure_of(call, false); code != kGoesThrough) { \
        return fail_with(code);                                             \
      }                                                                     \
    }                                                                       \
    static auto* const real = reinterpret_cast<decltype(&::name)>(::dlsym(RTLD_NEXT, #name)); \
    return real(__VA_ARGS__);                                               \
  } while (false)

}  // namespace

extern "C" {

ssize_t read(int fd, void* buffer, size_t count) {
  if (aimed_at(fd)) {
    // A failure without an errno moves nothing: an end of input.
    if (const int code = failure_of(Read, may_block(fd)); code != kGoesThrough) return code == 0 ? 0 : fail_with(code);
    count = piece_of(count);
  }
  return next(real_read, "read")(fd, buffer, count);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (aimed_at(fd)) {
    // A failure without an errno moves nothing: a write that takes nothing.
    if (const int code = failure_of(Write, may_block(fd)); code != kGoesThrough) return code == 0 ? 0 : fail_with(code);
    count = piece_of(count);
  }
  return next(real_write, "write")(fd, buffer, count);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const bool named = plan.path[0] != '\0' && std::strstr(path, plan.path) != nullptr;
  if (plan.path[0] == '\0' || named) {
    if (const int code = failure_of(Open, false); code != kGoesThrough) return fail_with(code);
  }
  const int fd = next(real_open, "open")(path, flags, mode);
  if (named && fd >= 0 && fd < 64) {
    named_fds.fetch_or(uint64_t{1} << fd);
  }
  return fd;
}

// A close that fails still releases the descriptor, as it does on Linux.
int close(int fd) {
  const int code = fd_named(fd) ? failure_of(Close, false) : kGoesThrough;
  if (fd >= 0 && fd < 64) named_fds.fetch_and(~(uint64_t{1} << fd));
  const int closed = next(real_close, "close")(fd);
  return code != kGoesThrough ? fail_with(code) : closed;
}

int stat(const char* path, struct stat* status) { FAIL_OR_CALL(Stat, path_named(path), stat, path, status); }
int stat64(const char* path, struct stat64* status) { FAIL_OR_CALL(Stat, path_named(path), stat64, path, status); }
int lstat(const char* path, struct stat* status) { FAIL_OR_CALL(Lstat, path_named(path), lstat, path, status); }
int lstat64(const char* path, struct stat64* status) { FAIL_OR_CALL(Lstat, path_named(path), lstat64, path, status); }
int fstat(int fd, struct stat* status) { FAIL_OR_CALL(Fstat, fd_named(fd), fstat, fd, status); }
int fstat64(int fd, struct stat64* status) { FAIL_OR_CALL(Fstat, fd_named(fd), fstat64, fd, status); }
int faccessat(int directory, const char* path, int mode, int flags) {
  FAIL_OR_CALL(Faccessat, path_named(path), faccessat, directory, path, mode, flags);
}
ssize_t readlink(const char* path, char* buffer, size_t size) {
  FAIL_OR_CALL(Readlink, path_named(path), readlink, path, buffer, size);
}
int mkdir(const char* path, mode_t mode) { FAIL_OR_CALL(Mkdir, path_named(path), mkdir, path, mode); }
int fchown(int fd, uid_t owner, gid_t group) { FAIL_OR_CALL(Fchown, fd_named(fd), fchown, fd, owner, group); }
int fchmod(int fd, mode_t mode) { FAIL_OR_CALL(Fchmod, fd_named(fd), fchmod, fd, mode); }
ssize_t listxattr(const char* path, char* names, size_t size) {
  FAIL_OR_CALL(ListAttributes, path_named(path), listxattr, path, names, size);
}
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  FAIL_OR_CALL(GetAttribute, path_named(path), getxattr, path, name, value, size);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  FAIL_OR_CALL(SetAttribute, fd_named(fd), fsetxattr, fd, name, value, size, flags);
}
int fsync(int fd) { FAIL_OR_CALL(Fsync, fd_named(fd), fsync, fd); }
int ftruncate(int fd, off_t size) { FAIL_OR_CALL(Ftruncate, fd_named(fd), ftruncate, fd, size); }
int ftruncate64(int fd, off64_t size) { FAIL_OR_CALL(Ftruncate, fd_named(fd), ftruncate64, fd, size); }
off_t lseek(int fd, off_t offset, int whence) { FAIL_OR_CALL(Lseek, fd_named(fd), lseek, fd, offset, whence); }
off64_t lseek64(int fd, off64_t offset, int whence) {
  FAIL_OR_CALL(Lseek, fd_named(fd), lseek64, fd, offset, whence);
}
int rename(const char* from, const char* to) {
  FAIL_OR_CALL(Rename, path_named(from) || path_named(to), rename, from, to);
}
#if defined(RENAME_NOREPLACE)
int renameat2(int from_directory, const char* from, int to_directory, const char* to, unsigned flags) {
  FAIL_OR_CALL(Rename, path_named(from) || path_named(to), renameat2, from_directory, from, to_directory, to, flags);
}
#endif
int unlink(const char* path) { FAIL_OR_CALL(Unlink, path_named(path), unlink, path); }
int link(const char* from, const char* to) { FAIL_OR_CALL(Link, path_named(from) || path_named(to), link, from, to); }

// posix_spawn returns its error instead of setting errno.
int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  if (const int code = failure_of(Spawn, false); code != kGoesThrough) return code;
  static auto* const real = reinterpret_cast<decltype(&::posix_spawn)>(::dlsym(RTLD_NEXT, "posix_spawn"));
  return real(pid, path, actions, attributes, argv, envp);
}

// A wait that fails leaves the child unwaited for, as when the system has
// already reaped it (ECHILD) or a signal came first (EINTR).
pid_t waitpid(pid_t pid, int* status, int options) {
  if (const int code = failure_of(Wait, (options & WNOHANG) == 0); code != kGoesThrough) return fail_with(code);
  static auto* const real = reinterpret_cast<decltype(&::waitpid)>(::dlsym(RTLD_NEXT, "waitpid"));
  return real(pid, status, options);
}

// The sanitizers' runtimes probe memory through pipes of their own; only the
// program's pipes count and fail.
static bool made_by_a_sanitizer(const void* caller) {
  Dl_info object;
  return ::dladdr(caller, &object) != 0 && object.dli_fname != nullptr &&
         (std::strstr(object.dli_fname, "libasan") != nullptr || std::strstr(object.dli_fname, "libubsan") != nullptr);
}

int pipe(int fds[2]) {
  if (!made_by_a_sanitizer(__builtin_return_address(0))) {
    if (const int code = failure_of(Pipe, false); code != kGoesThrough) return fail_with(code);
  }
  return next(real_pipe, "pipe")(fds);
}

int poll(pollfd* fds, nfds_t count, int timeout) {
  if (const int code = failure_of(Poll, timeout != 0); code != kGoesThrough) return fail_with(code);
  return next(real_poll, "poll")(fds, count, timeout);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  if (const int code = failure_of(ThreadStart, false); code != kGoesThrough) return code;
  return next(real_thread, "pthread_create")(thread, attributes, start, argument);
}

// libcurl is opened by name; with a call to refuse or count, the caller gets the
// stand-in instead, which depends on libcurl: looked up through it, the
// constructors are the stand-in's and everything else libcurl's.
void* dlopen(const char* file, int flags) {
  void* opened = next(real_dlopen, "dlopen")(file, flags);
  if (opened == nullptr || file == nullptr || !plan.stands_in_for_curl() || std::strcmp(file, "libcurl.so.4") != 0) {
    return opened;
  }
  void* stand_in = real_dlopen(curl_refusals_path, flags);
  if (stand_in == nullptr) {
    const char* error = ::dlerror();
    (void)!::write(STDERR_FILENO, error, std::strlen(error));
    std::abort();
  }
  return stand_in;
}

}  // extern "C"
