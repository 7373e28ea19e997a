// What the interposed libraries (syscall_faults.cpp, curl_refusals.cpp) do to
// a program under test, and its one form in the environment: the test side
// encodes it (tests/support/syscall_faults.h), the libraries decode it once
// when they are loaded. Plain data, so that the wrappers may read it in a
// signal handler.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace fault_plan {

// The variable that carries the plan.
inline constexpr const char* kVariable = "TOLVANE_TEST_SYSCALL_FAULTS";
// The stand-in for libcurl's handle constructors, beside the interposer.
inline constexpr const char* kCurlRefusals = "libtolvane_curl_refusals.so";

// The calls a plan can fail. The libcurl ones come last: its handle
// constructors fail by returning nothing, its multi calls by returning the
// plan's code as their CURLMcode.
enum Call : uint8_t {
  Read,
  Write,
  Open,
  Pipe,
  Poll,
  ThreadStart,
  Stat,
  Lstat,
  Fstat,
  Faccessat,
  Readlink,
  Mkdir,
  Fchown,
  Fchmod,
  ListAttributes,
  GetAttribute,
  SetAttribute,
  Fsync,
  Ftruncate,
  Lseek,
  Rename,  // rename, and renameat2
  Unlink,
  Link,
  Close,
  Spawn,
  Wait,
  CurlEasyInit,
  CurlMultiInit,
  CurlUrl,
  CurlMultiAdd,
  CurlMultiPoll,
  CurlMultiPerform,
  kCallCount
};
inline constexpr const char* kCallNames[kCallCount] = {
    "read",      "write",     "open",           "pipe",         "poll",         "pthread_create",
    "stat",      "lstat",     "fstat",          "faccessat",    "readlink",     "mkdir",
    "fchown",    "fchmod",    "listxattr",      "getxattr",     "fsetxattr",    "fsync",
    "ftruncate", "lseek",     "rename",         "unlink",       "link",         "close",        "posix_spawn",
    "waitpid",   "curl_easy_init", "curl_multi_init", "curl_url", "curl_multi_add_handle", "curl_multi_poll",
    "curl_multi_perform"};
static_assert(kCallCount <= 32, "Plan::interrupted has a bit per call");

struct Failure {
  unsigned from = 0;   // the first call that fails (1 for the first); 0: none does
  unsigned count = 0;  // how many calls fail from there; 0: every later one
  int code = 0;        // its errno (pthread_create, posix_spawn: their result; libcurl's multi calls: the CURLMcode)
};

// What a descriptor is, for the reads and writes a plan is about.
enum Kind : uint8_t { Files = 1, Pipes = 2, Devices = 4 };  // Devices: terminals, /dev/null and the like

struct Plan {
  std::size_t piece = 0;        // reads and writes move at most this many bytes; 0: all they are asked to
  unsigned interrupt_every = 0;  // on each thread, every Nth call (from the first) fails with EINTR first
  uint32_t interrupted = 0;      // which calls (bits by Call) may be interrupted
  uint64_t fds = 0;              // bit i: descriptor i is aimed at; 0: every one of the kinds below
  uint8_t kinds = 0;             // Kind bits; 0: all three (never sockets)
  char path[200] = {};           // when set, only descriptors opened from a path that contains this
  char counts[200] = {};         // when set, the file to which the calls made are added as the program ends
  Failure fail[kCallCount];

  // libcurl comes with the stand-in when one of its calls is refused or counted.
  bool stands_in_for_curl() const {
    if (counts[0] != '\0') return true;
    for (int call = CurlEasyInit; call < kCallCount; ++call) {
      if (fail[call].from != 0) return true;
    }
    return false;
  }
};

// Whether the `made`th call (1 for the first) fails.
inline bool fails(const Failure& failure, unsigned made) {
  return failure.from != 0 && made >= failure.from && (failure.count == 0 || made - failure.from < failure.count);
}

// "piece=3 interrupt=2 interrupted=3 fds=6 kinds=0 fail.write=2:1:28".
inline std::string encode(const Plan& plan) {
  std::string text = "piece=" + std::to_string(plan.piece) + " interrupt=" + std::to_string(plan.interrupt_every) +
                     " interrupted=" + std::to_string(plan.interrupted) + " fds=" + std::to_string(plan.fds) +
                     " kinds=" + std::to_string(plan.kinds);
  if (plan.path[0] != '\0') text += std::string(" path=") + plan.path;
  if (plan.counts[0] != '\0') text += std::string(" counts=") + plan.counts;
  for (int call = 0; call < kCallCount; ++call) {
    const Failure& failure = plan.fail[call];
    if (failure.from == 0) continue;
    text += std::string(" fail.") + kCallNames[call] + "=" + std::to_string(failure.from) + ":" +
            std::to_string(failure.count) + ":" + std::to_string(failure.code);
  }
  return text;
}

// The plan in `text` (the variable's value, or nullptr: no faults at all).
// Allocates nothing, so it may run before anything else in the process.
inline Plan decode(const char* text) {
  Plan plan;
  if (text == nullptr) return plan;
  const char* at = text;
  while (*at != '\0') {
    while (*at == ' ') ++at;
    const char* equals = std::strchr(at, '=');
    if (equals == nullptr) break;
    const std::size_t key_size = static_cast<std::size_t>(equals - at);
    auto key_is = [&](const char* key) { return std::strlen(key) == key_size && std::strncmp(at, key, key_size) == 0; };
    char* end = nullptr;
    const unsigned long long value = std::strtoull(equals + 1, &end, 10);
    if (key_is("piece")) plan.piece = value;
    if (key_is("interrupt")) plan.interrupt_every = static_cast<unsigned>(value);
    if (key_is("interrupted")) plan.interrupted = static_cast<uint32_t>(value);
    if (key_is("fds")) plan.fds = value;
    if (key_is("kinds")) plan.kinds = static_cast<uint8_t>(value);
    // Up to the next space: the paths of a test's own files have none.
    auto take_path = [&](char (&into)[sizeof Plan::path]) {
      const char* from = equals + 1;
      std::size_t size = std::strcspn(from, " ");
      if (size >= sizeof into) size = sizeof into - 1;
      std::memcpy(into, from, size);
      into[size] = '\0';
      end = const_cast<char*>(from + size);
    };
    if (key_is("path")) take_path(plan.path);
    if (key_is("counts")) take_path(plan.counts);
    for (int call = 0; call < kCallCount; ++call) {
      const std::string_view name = kCallNames[call];
      if (key_size == 5 + name.size() && std::strncmp(at, "fail.", 5) == 0 &&
          std::strncmp(at + 5, name.data(), name.size()) == 0 && *end == ':') {
        plan.fail[call].from = static_cast<unsigned>(value);
        plan.fail[call].count = static_cast<unsigned>(std::strtoul(end + 1, &end, 10));
        if (*end == ':') plan.fail[call].code = static_cast<int>(std::strtol(end + 1, &end, 10));
      }
    }
    at = end;
  }
  return plan;
}

// Adds "name=count" lines for the calls in [first, last) that were made to
// the plan's counts file, with one write. Straight to the system, so that
// neither the plan's own faults nor a C library already winding down touch it.
inline void add_counts(const Plan& plan, const std::atomic<unsigned> (&calls)[kCallCount], int first, int last) {
  if (plan.counts[0] == '\0') return;
  char text[64 * kCallCount];
  std::size_t size = 0;
  for (int call = first; call < last; ++call) {
    const unsigned made = calls[call].load();
    if (made == 0) continue;
    const std::string_view name = kCallNames[call];
    char digits[16];
    std::size_t count = 0;
    for (unsigned rest = made; rest != 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
    std::memcpy(text + size, name.data(), name.size());
    size += name.size();
    text[size++] = '=';
    while (count > 0) text[size++] = digits[--count];
    text[size++] = '\n';
  }
  const long fd = ::syscall(SYS_openat, AT_FDCWD, plan.counts, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::syscall(SYS_write, fd, text, size);
  (void)::syscall(SYS_close, fd);
}

}  // namespace fault_plan
