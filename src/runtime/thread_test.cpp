#include "runtime/thread.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "allocation_failure.h"
#include "process_group.h"

namespace {

// An exception that leaves a thread's body ends the process the way one that
// reaches main does: its error line and status 2, not an abort, also when no
// memory is left to build the line in. Seen from a child process, which it ends.
TEST(DetachedThread, AnExceptionEndsTheProcessWithItsErrorLine) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = start_child([&] {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    auto started = start_detached_thread("throws", [] {
      new FailAllocations;  // kept for the rest of the thread: no memory is left
      throw std::bad_alloc();
    });
    if (!started) ::_exit(100);
    for (;;) ::pause();
  });
  ::close(pipe_fds[1]);
  std::string err;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, got);
  ::close(pipe_fds[0]);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(err, "tolvane: error: out of memory\n");
}

}  // namespace
