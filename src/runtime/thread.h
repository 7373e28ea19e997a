// Plain named threads for blocking work outside the event loop (the input
// reader, the key prompt): started detached with a 2 MiB stack; nobody joins
// them, and the end of the process ends them.
#pragma once

#include <expected>
#include <functional>

#include "io_error.h"

// Starts `body` on a new thread named `name` (at most 15 characters).
std::expected<void, IoError> start_detached_thread(const char* name, std::move_only_function<void()> body);
