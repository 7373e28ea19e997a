// Runs over files: --read-files, where each line names a file that is judged,
// and input files on the command line that cannot be read.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "run_fixture.h"

namespace {

std::string skipped(std::string_view record, std::string_view reason) {
  return fmt::format(R"({{"record":"{}","outcome":"skipped","reason":"{}"}})", record, reason) + "\n";
}

std::string answered(std::string_view record, bool truncated = false) {
  return fmt::format(R"({{"record":"{}","answers":{}{}}})", record, ok_answer(), truncated ? R"(,"truncated":true)" : "") +
         "\n";
}

std::string file_request(std::string_view path, std::string_view content) {
  return fmt::format(R"({{"model":"zenth-latest","state":{{"path":"{}","content":"{}"}},"questions":{}}})", path,
                     content, kMapQuestions);
}

// A path with a quote, a backslash and a tab, as a JSON string's content.
const std::string kOddPathJson = R"(we\"ird\\na\tme.txt)";

}  // namespace

TEST(RunFiles, ReadFilesJudgesPathAndContentAndSkipsWhatIsNoText) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  const TempDir& dir = fixture.dir();
  dir.write("sub/inner.txt", "inside");
  dir.write("empty.txt", "");
  dir.write("bom-only.txt", "\xEF\xBB\xBF");
  dir.write("nul.txt", std::string("a\0b", 3));
  dir.write("latin1.txt", "caf\xE9");
  dir.write("utf16.txt", std::string("\xFF\xFEh\0i\0 \0\xE9\0", 10));
  dir.write("bom8.txt", "\xEF\xBB\xBFhello\n");
  dir.write("long.txt", std::string(100001, 'x'));
  dir.write("we\"ird\\na\tme.txt", "odd");
  std::filesystem::create_directory_symlink(dir.path() + "/sub", dir.path() + "/link");

  ProcessResult result = fixture.run(
      {"map", "-q", std::string(kMapQuestions), "--read-files", "--concurrency", "1"},
      "sub\nlink\nempty.txt\nbom-only.txt\nnul.txt\nlatin1.txt\nutf16.txt\nbom8.txt\nmissing.txt\nlong.txt\n"
      "we\"ird\\na\tme.txt\n");

  EXPECT_EQ(result.out, skipped("sub", "directory") + skipped("link", "directory") + skipped("empty.txt", "empty") +
                            skipped("bom-only.txt", "empty") + skipped("nul.txt", "binary") +
                            skipped("latin1.txt", "binary") + answered("utf16.txt") + answered("bom8.txt") +
                            R"({"record":"missing.txt","outcome":"failed","reason":"not found"})" "\n" +
                            answered("long.txt", true) + answered(kOddPathJson));
  EXPECT_EQ(result.err, "tolvane: line 9: not found\n" +
                            summary_line("11 records, 4 answered, 6 skipped, 1 failed, 1 truncated"));
  EXPECT_EQ(result.status, 2);
  auto requests = mock.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body, file_request("utf16.txt", "hi \xC3\xA9"));
  EXPECT_EQ(requests[1].body, file_request("bom8.txt", "hello\\n"));
  EXPECT_EQ(requests[2].body, file_request("long.txt", std::string(100000, 'x')));
  EXPECT_EQ(requests[3].body, file_request(kOddPathJson, "odd"));
}

TEST(RunFiles, FilterWithReadFilesWritesThePathLine) {
  MockService mock(answer_by_record(
      [](const std::string& content) { return noul_answer(content.starts_with("keep") ? 0.9 : 0.1); }));
  RunFixture fixture(mock);
  fixture.dir().write("a.txt", "keep me");
  fixture.dir().write("b.txt", "drop me");

  ProcessResult result = fixture.run({"filter", "Keep?", "--read-files"}, "a.txt\r\nb.txt\n");

  EXPECT_EQ(result.out, "a.txt\r\n");
  EXPECT_EQ(result.err, summary_line("2 records, 1 kept, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 0);
}

// A file that the service finds too large is sent again with half its
// characters, at most four times in all, and never below 2000 characters.
TEST(RunFiles, TooLargeFilesAreHalved) {
  struct Case {
    size_t chars;
    std::vector<size_t> sent;
    bool answered_last;
  };
  std::vector<Case> cases = {
      {100000, {100000, 50000, 25000, 12500}, false},
      {1999, {1999}, false},
      {2000, {2000, 1000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chars);
    MockService mock([&](const MockRequest& request) {
      return request.index + 1 == c.sent.size() && c.answered_last ? answer_reply(ok_answer()) : status_reply(413);
    });
    RunFixture fixture(mock);
    fixture.dir().write("f.txt", std::string(c.chars, 'y'));

    ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files"}, "f.txt\n");

    if (c.answered_last) {
      EXPECT_EQ(result.out, answered("f.txt", true));
      EXPECT_EQ(result.err, summary_line("1 records, 1 answered, 0 skipped, 0 failed, 1 truncated"));
      EXPECT_EQ(result.status, 0);
    } else {
      EXPECT_EQ(result.out, R"({"record":"f.txt","outcome":"failed","reason":"too large"})" "\n");
      EXPECT_EQ(result.err, "tolvane: line 1: too large\n" + summary_line("1 records, 0 answered, 0 skipped, 1 failed"));
      EXPECT_EQ(result.status, 2);
    }
    std::vector<size_t> sent;
    for (const MockRequest& request : mock.requests()) sent.push_back(record_text(request).size());
    EXPECT_EQ(sent, c.sent);
  }
}

// A skipped file is handled like an answered one: when the spend limit stops
// the run after it, the input to resume from is the line after it.
TEST(RunFiles, ASkippedFileMovesTheLineToResumeFrom) {
  MockService mock(reply_sequence({answer_reply(ok_answer(), R"({"cost":1})")}));
  RunFixture fixture(mock);
  fixture.dir().write("a.txt", "judged");
  fixture.dir().write("empty.txt", "");
  fixture.dir().write("b.txt", "never sent");

  ProcessResult result = fixture.run(
      {"map", "-q", std::string(kMapQuestions), "--read-files", "--max-cost", "1", "--concurrency", "1"},
      "a.txt\nempty.txt\nb.txt\n");

  EXPECT_EQ(result.out, answered("a.txt") + skipped("empty.txt", "empty"));
  EXPECT_EQ(result.err, "tolvane: stopped: spend limit $1 reached ($1 spent); input from line 3 on was not processed\n" +
                            summary_line("2 records, 1 answered, 1 skipped, 0 failed, $1"));
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(mock.request_count(), 1u);
}

// An input file that cannot be read is reported by its path in its place,
// counts as failed, and the other files are read on.
TEST(RunFiles, BadInputFilesAmongGoodOnes) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  fixture.dir().write("one.txt", "a\nb\n");
  fixture.dir().write("utf16.txt", std::string("\xFF\xFEx\0\n\0", 6));
  fixture.dir().write("two.txt", "c\n");

  ProcessResult result = fixture.run({"map", "-q", std::string(kMapQuestions), "--concurrency", "2", "one.txt",
                                      "missing.txt", "utf16.txt", "two.txt"},
                                     std::nullopt);

  EXPECT_EQ(result.out, answered("a") + answered("b") + answered("c"));
  EXPECT_EQ(result.err, "tolvane: missing.txt: not found\n"
                        "tolvane: utf16.txt: UTF-16, convert it to UTF-8\n" +
                            summary_line("5 records, 3 answered, 0 skipped, 2 failed"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(mock.request_count(), 3u);
}

// With --read-files a line that is no text names no file: it fails as it is.
TEST(RunFiles, ALineThatIsNoTextIsNotUsedAsAPath) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files"}, std::string("bad\0name\n", 9));

  EXPECT_EQ(result.out, "{\"record\":\"bad\\u0000name\",\"outcome\":\"failed\",\"reason\":\"not text\"}\n");
  EXPECT_EQ(result.err, "tolvane: line 1: not text\n" + summary_line("1 records, 0 answered, 0 skipped, 1 failed"));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(mock.request_count(), 0u);
}

// A file read that never returns (a FIFO nobody writes to) does not keep the
// program alive once the time limit has ended the run: it ends with the run.
// A program that waited for the read would wait for good, until the
// fixture's safety net killed it, and show no status of its own.
TEST(RunFiles, TheTimeLimitEndsARunStuckReadingAFile) {
  MockService mock(answer_by_record([](const std::string&) { return ok_answer(); }));
  RunFixture fixture(mock);
  ASSERT_EQ(::mkfifo((fixture.dir().path() + "/fifo").c_str(), 0600), 0);

  ProcessResult result =
      fixture.run({"map", "-q", std::string(kMapQuestions), "--read-files", "--max-time", "300ms"}, "fifo\n");

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "tolvane: stopped: time limit 300ms reached; input from line 1 on was not processed\n" +
                summary_line("0 records, 0 answered, 0 skipped, 0 failed"));
  EXPECT_EQ(result.status, 3);
}
