#include "app.h"

#include <unistd.h>

#include <cerrno>
#include <string>

void print_message(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 10);
  line.append("tolvane: ").append(message).push_back('\n');
  // One write keeps lines from different places whole; a short write is finished
  // off, but any failure is dropped on purpose.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

int run(int /*argc*/, char** /*argv*/) {
  print_message("error: nothing is built yet");
  return 2;
}
