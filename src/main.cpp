// Process entry: the three standard streams kept open, SIGPIPE ignored (a
// write to a closed pipe becomes an ordinary error), the runtime's size, run(),
// and the last stop for an exception, so that none ends the process by abort.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app.h"
#include "io_error.h"
#include "messages.h"

namespace {

// A standard descriptor left closed would be taken by the next file the
// program opens, and messages or output meant for the stream would land in
// that file; so a closed one that cannot be filled ends the process.
std::expected<void, std::string> keep_standard_streams_open() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free descriptor, which is this one.
      int opened = ::open("/dev/null", O_RDWR);
      if (opened < 0) {
        return std::unexpected(fmt::format("cannot open /dev/null for closed descriptor {}: {}", fd,
                                           io_error_text(IoError::from_errno(errno))));
      }
      if (opened != fd) ::close(opened);
    }
  }
  return {};
}

// The worker count: TOLVANE_WORKER_THREADS when set, else the online processors.
std::expected<unsigned, std::string> worker_count() {
  if (const char* text = std::getenv("TOLVANE_WORKER_THREADS")) {
    std::string_view value(text);
    unsigned workers = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), workers);
    if (error != std::errc() || end != value.data() + value.size() || workers == 0) {
      return std::unexpected(fmt::format("TOLVANE_WORKER_THREADS must be a positive integer, not '{}'", value));
    }
    return workers;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto kept = keep_standard_streams_open(); !kept) {
    print_error(kept.error());
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto workers = worker_count();
  if (!workers) {
    print_runtime_failure(workers.error());
    return kRuntimeFailureStatus;
  }
  try {
    return run(argc, argv, *workers);
  } catch (...) {
    print_current_exception();
  }
  return 2;
}
