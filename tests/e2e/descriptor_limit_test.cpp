// Runs started with very few file descriptors: libcurl's wake-up, the input
// file and the connection compete for them. Every run ends: the record
// answered, or a clear error.
#include <gtest/gtest.h>

#include <string>

#include "run_fixture.h"

namespace {

TEST(DescriptorLimit, EveryRunEndsAnsweredOrWithItsError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers need descriptors of their own (a pipe for each type check)";
#endif
  MockService mock([](const MockRequest&) { return answer_reply(noul_answer(0.9)); });
  RunFixture fixture(mock);
  const std::string input = fixture.dir().write("in1.txt", "a record\n");
  auto run_with = [&](int descriptors) {
    ProcessResult result =
        run_process("/bin/sh",
                    {"-c", "ulimit -n \"$1\" && shift && exec \"$0\" \"$@\"", TOLVANE_BINARY,
                     std::to_string(descriptors), "filter", "Q", input},
                    fixture.options(std::nullopt));
    result.err = normalise_elapsed(result.err);
    return result;
  };
  const ProcessResult answered{"a record\n", summary_line("1 records, 1 kept, 0 skipped, 0 failed"), 0};
  // Three descriptors are the standard streams; the wake-up needs two more.
  const ProcessResult no_wake_up{
      "", "tolvane: error: Failed building the Runtime: Too many open files (os error 24)\n", 101};
  const ProcessResult input_refused{
      "", "tolvane: " + input + ": too many open files\n" + summary_line("1 records, 0 kept, 0 skipped, 1 failed"), 2};
  auto same = [](const ProcessResult& a, const ProcessResult& b) {
    return a.out == b.out && a.err == b.err && a.status == b.status;
  };

  for (int attempt = 0; attempt < 10; ++attempt) {
    const ProcessResult result = run_with(4);
    EXPECT_EQ(result.err, no_wake_up.err);
    EXPECT_EQ(result.out, no_wake_up.out);
    EXPECT_EQ(result.status, no_wake_up.status);
  }
  // With a few more, which of the others the run gets depends on what else
  // holds a descriptor at the time; with enough, the record is answered.
  for (int descriptors = 5; descriptors <= 16; ++descriptors) {
    const ProcessResult result = run_with(descriptors);
    EXPECT_TRUE(same(result, answered) || same(result, no_wake_up) || same(result, input_refused))
        << descriptors << ": status " << result.status << "\n" << result.out << result.err;
  }
  const ProcessResult plenty = run_with(64);
  EXPECT_TRUE(same(plenty, answered)) << plenty.status << "\n" << plenty.out << plenty.err;
}

}  // namespace
