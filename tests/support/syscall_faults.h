// System calls that fail in a run of the built program the way real systems
// make them fail: reads and writes that come back short or interrupted
// (EINTR), a call that fails with a chosen errno from its Nth time on (a disk
// that fills, descriptors that run out, a status or a rename refused, a child
// that cannot be started or waited for), libcurl handle constructors that
// return nothing and multi calls that return an error. The program runs unchanged, with a library of the tests
// loaded before it (tests/support/preload/); a test describes the faults here
// and adds them to the run's environment.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "preload/fault_plan.h"
#include "process.h"

class SyscallFaults {
 public:
  using Call = fault_plan::Call;
  using Kind = fault_plan::Kind;

  // Every read and write moves at most `bytes` bytes.
  SyscallFaults& short_pieces(std::size_t bytes);
  // On each thread, the first of these calls and every `n`th after it fail
  // with EINTR before they go through; only calls that could wait (a read or
  // write on a descriptor that blocks, a poll with a timeout).
  SyscallFaults& interrupt_every(unsigned n, std::initializer_list<Call> calls = {Call::Read, Call::Write});
  // Reads and writes are touched only on these descriptors, and only on
  // those of these kinds (by default on every file, pipe and device; never on
  // a socket).
  SyscallFaults& only_descriptors(std::initializer_list<int> fds);
  SyscallFaults& only_kinds(std::initializer_list<Kind> kinds);
  // Only on descriptors the program opened from a path that contains `part`;
  // only opens of such paths count and fail, and likewise the other calls
  // that name a path (stat, rename, ...) or a descriptor (fsync, close, ...).
  SyscallFaults& only_paths_containing(const std::string& part);
  // The `nth` call (1: the first) and every later one fails with `code`; a
  // read or write with code 0 moves nothing (returns 0), a libcurl
  // constructor returns nothing, whatever the code, and a libcurl multi call
  // returns `code` as its CURLMcode. A close that fails still closes.
  SyscallFaults& fail_from(Call call, unsigned nth, int code = 0);
  // Only the `nth` call fails, as a passing fault does.
  SyscallFaults& fail_once(Call call, unsigned nth, int code);
  // The `count` calls from the `nth` on fail, as a passing fault that lasts a while does.
  SyscallFaults& fail_times(Call call, unsigned nth, unsigned count, int code);

  // As the program ends, the calls it made through the library (those a plan
  // can fail) are added to the file at `path`; calls_counted reads them.
  SyscallFaults& count_calls_in(const std::string& path);

  // The environment that loads the library with these faults, for ProcessOptions::env.
  std::map<std::string, std::string> env() const;
  // Adds that environment to the options.
  void apply_to(ProcessOptions& options) const;

 private:
  fault_plan::Plan plan_;
};

// How many times the program made `call`, as the file named in
// count_calls_in says; nullopt when the program left no count there at all
// (it did not end by returning or calling exit).
std::optional<unsigned> calls_counted(const std::string& path, fault_plan::Call call);
