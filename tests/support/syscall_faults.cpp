/*
 * Builds a fault plan through setters that each change only their part of plan_ and return the
 * object, so they chain; env or apply_to then turns the finished plan into LD_PRELOAD plus the
 * plan's encoded variable for one run. calls_counted reads back the per-call tallies that the
 * preloaded library appends to the file named by count_calls_in.
 */
#include "syscall_faults.h"

#include <dlfcn.h>

#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
#endif

namespace {

// In a sanitizer build the program refuses to start unless the sanitizer's
// runtime is the first library loaded: it goes before the interposer, which
// it then calls through for the calls it watches itself.
std::string preload_list() {
  // Without a sanitizer runtime found, the interposer is the only preloaded library.
  std::string list = std::string(TOLVANE_PRELOAD_DIR) + "/libtolvane_syscall_faults.so";
#if defined(__SANITIZE_ADDRESS__)
  Dl_info runtime;
  // dladdr on one of the runtime's own functions names the shared object it was loaded from, which
  // then goes first in the colon-separated list.
  if (::dladdr(reinterpret_cast<void*>(&__asan_init), &runtime) != 0 && runtime.dli_fname != nullptr) {
    list = std::string(runtime.dli_fname) + ":" + list;
  }
#endif
  return list;
}

}  // namespace

SyscallFaults& SyscallFaults::short_pieces(std::size_t bytes) {
  plan_.piece = bytes;
  return *this;
}

SyscallFaults& SyscallFaults::interrupt_every(unsigned n, std::initializer_list<Call> calls) {
  plan_.interrupt_every = n;
  // Each call is one bit of a mask, so the calls named accumulate while `n` is replaced.
  for (Call call : calls) plan_.interrupted |= 1u << call;
  return *this;
}

SyscallFaults& SyscallFaults::only_descriptors(std::initializer_list<int> fds) {
  // Descriptors collect as bits of a 64-bit mask: {1, 2} gives 0b110.
  for (int fd : fds) plan_.fds |= uint64_t{1} << fd;
  return *this;
}

SyscallFaults& SyscallFaults::only_kinds(std::initializer_list<Kind> kinds) {
  for (Kind kind : kinds) plan_.kinds |= kind;
  return *this;
}

SyscallFaults& SyscallFaults::only_paths_containing(const std::string& part) {
  // At most one byte less than the field is copied, so the field's last byte is left as it was;
  // longer text is cut.
  part.copy(plan_.path, sizeof plan_.path - 1);
  return *this;
}

SyscallFaults& SyscallFaults::fail_from(Call call, unsigned nth, int code) {
  // The three fail setters write the same entry for a call, so a later one for that call replaces
  // an earlier one; here a count of 0 stands for a failure with no end.
  plan_.fail[call] = {nth, 0, code};
  return *this;
}

SyscallFaults& SyscallFaults::fail_once(Call call, unsigned nth, int code) {
  plan_.fail[call] = {nth, 1, code};
  return *this;
}

SyscallFaults& SyscallFaults::fail_times(Call call, unsigned nth, unsigned count, int code) {
  plan_.fail[call] = {nth, count, code};
  return *this;
}

SyscallFaults& SyscallFaults::count_calls_in(const std::string& path) {
  path.copy(plan_.counts, sizeof plan_.counts - 1);
  return *this;
}

std::map<std::string, std::string> SyscallFaults::env() const {
  return {{"LD_PRELOAD", preload_list()}, {fault_plan::kVariable, fault_plan::encode(plan_)}};
}

void SyscallFaults::apply_to(ProcessOptions& options) const {
  for (auto& [name, value] : env()) options.env[name] = value;
}

std::optional<unsigned> calls_counted(const std::string& path, fault_plan::Call call) {
  std::ifstream file(path);
  // No file at all means the program left no count.
  if (!file) return std::nullopt;
  const std::string name = std::string(fault_plan::kCallNames[call]) + "=";
  unsigned made = 0;
  for (std::string line; std::getline(file, line);) {
    // Counts appended by several runs are summed: lines "read=3" and "read=4" give 7.
    if (line.starts_with(name)) made += static_cast<unsigned>(std::stoul(line.substr(name.size())));
  }
  return made;
}
