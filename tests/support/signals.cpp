/*
 * Polls /proc/<pid>/status every 5 ms until the signal's bit is set in the SigCgt mask, the
 * process has ended, or the deadline passes; an ended process ends the wait at once with false.
 */
#include "signals.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// Whether the process catches the signal, from the SigCgt mask of
// /proc/<pid>/status; nullopt once it has ended (a zombie, or gone).
std::optional<bool> catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool seen = false;
  while (std::getline(status, line)) {
    seen = true;
    if (line.rfind("State:", 0) == 0) {
      // The state letter is the first non-blank after the six characters of "State:", e.g. 'S' in
      // "State:\tS (sleeping)".
      const char state = line[line.find_first_not_of(" \t", 6)];
      if (state == 'Z' || state == 'X') return std::nullopt;
    }
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Bit n-1 stands for signal n: for SIGTERM (15), bit 14 of the hexadecimal mask.
    return (mask >> (signal - 1)) & 1;
  }
  // A status file that could not be read at all means the process is gone.
  if (!seen) return std::nullopt;
  return false;
}

}  // namespace

bool wait_until_catching(pid_t pid, int signal, double timeout_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<bool> caught = catches(pid, signal);
    if (!caught) return false;
    if (*caught) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}
