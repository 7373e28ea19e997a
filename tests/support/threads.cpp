/*
 * Lists a process's threads by reading /proc/<pid>/task/<tid>/comm for each task, and polls that
 * list every 5 ms until a thread of the given name appears or the timeout passes.
 */
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "process.h"

std::vector<std::string> thread_names(pid_t pid) {
  std::vector<std::string> names;
  std::error_code error;
  // The error_code form makes a vanished process give an empty list instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = read_file(task.path().string() + "/comm");
    // comm ends in a newline, dropped so names compare equal to plain text.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool wait_for_thread(pid_t pid, const std::string& name, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::vector<std::string> names = thread_names(pid);
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
