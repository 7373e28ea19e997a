// The threads of a child process as the system lists them (Linux: /proc).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The names of the process's threads, in no particular order; empty when the
// process is gone.
std::vector<std::string> thread_names(pid_t pid);

// True once the process has a thread of that name; false after the timeout
// or when the process is gone.
bool wait_for_thread(pid_t pid, const std::string& name, double timeout_seconds = 60);
