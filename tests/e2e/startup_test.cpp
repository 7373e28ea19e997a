#include <gtest/gtest.h>

#include "process.h"

// The binary starts and ends with a status; the full command-line behaviour is
// tested in cli_test.cpp.
TEST(Startup, RunsAndExits) {
  ProcessResult result = run_tolvane({});
  EXPECT_NE(result.status, -1);
}
