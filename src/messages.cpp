#include "messages.h"

#include <unistd.h>

#include <exception>
#include <new>
#include <string>

#include "io_error.h"

void print_message(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 10);
  line.append("tolvane: ").append(message).push_back('\n');
  // One write keeps lines from different places whole; a failure is dropped
  // on purpose.
  (void)write_whole(STDERR_FILENO, line);
}

void print_error(std::string_view text) {
  std::string message("error: ");
  message.append(text);
  print_message(message);
}

void print_runtime_failure(std::string_view cause) {
  std::string text("Failed building the Runtime: ");
  text.append(cause);
  print_error(text);
}

void print_current_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // Written as it stands: there may be no memory left to build a line in.
    (void)write_whole(STDERR_FILENO, "tolvane: error: out of memory\n");
  } catch (const std::exception& error) {
    print_error(error.what());
  } catch (...) {
    print_error("unexpected failure");
  }
}
