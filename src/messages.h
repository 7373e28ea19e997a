// The program's message lines on standard error: "tolvane: " and the message,
// one line per call. Every command and the run driver write through here, so
// the prefix and the all-in-one write are decided in one place.
#pragma once

#include <string_view>

// Writes "tolvane: " + message + "\n" to standard error with one write call.
// A failed write is ignored: there is nobody left to tell.
void print_message(std::string_view message);

// The message "error: {text}" as one such line.
void print_error(std::string_view text);

// The status and the error line "error: Failed building the Runtime: {cause}"
// of a run time that cannot be built.
inline constexpr int kRuntimeFailureStatus = 101;
void print_runtime_failure(std::string_view cause);

// The error line for the exception being handled; call only inside a catch
// block: "error: out of memory", "error: " and the exception's own text, or
// "error: unexpected failure".
void print_current_exception();
