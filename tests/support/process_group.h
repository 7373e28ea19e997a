// Child processes of the tests, each in a process group of its own, so that
// what it starts in turn (a shell's pipeline, a server's workers) ends with
// it. A watchdog outside this process's tree kills every group not yet reaped
// once this process is gone, however it ended: a test that hangs and is
// killed by its runner leaves nothing running behind it.
#pragma once

#include <sys/types.h>

#include <functional>

// Forks a child that enters a group of its own (with `own_session`, a new
// session, whose first group that is) and then runs `body`, which ends in
// exec or _exit. Returns the child's id, which is also its group's.
pid_t start_child(const std::function<void()>& body, bool own_session = false);

// Kills the child's whole group; the child still needs wait_child.
void kill_child(pid_t pid);

// True once the child has ended; it is left for wait_child to reap.
bool child_ended(pid_t pid);

// Waits for the child to end, kills what is left of its group, reaps the
// child and returns its wait status.
int wait_child(pid_t pid);
