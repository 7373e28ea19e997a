// The top of the program: settings, command line, dispatch.
#pragma once

// Runs the program with its process arguments and returns the exit status.
// `workers` is the size of the blocking pool that file records are read on.
int run(int argc, char** argv, unsigned workers);
