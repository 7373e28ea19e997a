// The top of the program: settings, command line, dispatch, and the one
// function every "tolvane: " line on standard error goes through.
#pragma once

#include <string_view>

// Writes "tolvane: " + message + "\n" to standard error with one write call.
// A failed write is ignored: there is nobody left to tell.
void print_message(std::string_view message);

// Runs the program with its process arguments and returns the exit status.
// `workers` is the size of the blocking pool that file records are read on.
int run(int argc, char** argv, unsigned workers);
