#include "process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace {

std::mutex watchdog_mutex;
pid_t watchdog_owner = -1;  // the process whose children the watchdog guards
int watchdog_fd = -1;       // the write end of its pipe; the owner alone holds it

// Sends a group id to the watchdog: positive once the group exists, negative
// once it has been killed and its leader is about to be reaped (after which
// the id may name someone else's group). Less than PIPE_BUF, it goes through
// the pipe whole, never mixed with another's.
void tell_watchdog(int fd, pid_t message) {
  while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// The watchdog's life: it keeps the groups it is told of, and at end of file,
// when no process holds the write end any more, kills those left. It is a
// fork of a process that may have threads, so it makes system calls only.
[[noreturn]] void watch(int fd) {
  static pid_t groups[4096];
  std::size_t count = 0;
  for (;;) {
    pid_t message = 0;
    const ssize_t got = ::read(fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message > 0 && count < std::size(groups)) {
      groups[count++] = message;
    } else if (message < 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (groups[i] == -message) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// Starts this process's watchdog. It is forked twice, so that it is no
// descendant of this process (a runner that kills the tree of a test that
// timed out does not reach it), and has a session of its own (nor does one
// that kills the test's process group).
void start_watchdog() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t middle = ::fork();
  if (middle < 0) throw std::runtime_error("fork");
  if (middle == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Nothing else of this process stays open in it: no write end that would
    // keep end of file away, no runner's pipe it would keep from closing.
    if (fds[0] > 0) ::close_range(0, fds[0] - 1, 0);
    ::close_range(fds[0] + 1, ~0U, 0);
    watch(fds[0]);
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  watchdog_fd = fds[1];
  watchdog_owner = ::getpid();
}

}  // namespace

pid_t start_child(const std::function<void()>& body, bool own_session) {
  int fd = -1;
  {
    std::lock_guard lock(watchdog_mutex);
    // A forked copy of a test process has a watchdog of its own: the one it
    // inherited acts only when the original is gone.
    if (watchdog_owner != ::getpid()) {
      if (watchdog_fd >= 0) ::close(watchdog_fd);
      watchdog_fd = -1;
      start_watchdog();
    }
    fd = watchdog_fd;
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    if (own_session) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    // Told before the body runs, so the group is known before it can grow;
    // the write end is not kept, or the watchdog would wait for this child too.
    tell_watchdog(fd, ::getpid());
    ::close(fd);
    watchdog_fd = -1;
    body();
    ::_exit(127);
  }
  return pid;
}

void kill_child(pid_t pid) {
  // A child that has not made its group yet has started nothing either.
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

int wait_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Unreaped, the child keeps its id from naming another group.
  ::kill(-pid, SIGKILL);
  {
    std::lock_guard lock(watchdog_mutex);
    if (watchdog_owner == ::getpid() && watchdog_fd >= 0) tell_watchdog(watchdog_fd, -pid);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}
