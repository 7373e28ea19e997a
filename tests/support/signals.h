// Waiting for a child process to catch a signal, so that a test sends it only
// once the child's handler is in place (Linux: read from /proc).
#pragma once

#include <sys/types.h>

// True once the process has a handler for the signal; false after the
// timeout or when the process is gone.
bool wait_until_catching(pid_t pid, int signal, double timeout_seconds = 60);
