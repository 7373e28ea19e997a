/*
 * Tests the input records: line_record's endings and its UTF-8 and size verdicts, the
 * standard-input names, the failure and errno texts, and the input thread end to end over files in
 * a temporary directory. Thread tests start start_reader and drain its receiver, comparing whole
 * record sequences so that numbering, order and failure kinds are checked together. A helper swaps
 * the file on descriptor 0 for one test, and a FIFO shows the thread ending once its receiver is
 * dropped. PrintTo gives gtest readable records in failure messages.
 */
#include "record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_failure.h"
#include "process.h"

namespace fs = std::filesystem;

// gtest finds this overload by argument-dependent lookup, as InputRecord is in the global
// namespace. Texts are cut to 40 bytes with their full size appended, since some expected lines
// run to 100000 characters.
void PrintTo(const InputRecord& record, std::ostream* out) {
  struct Print {
    std::ostream& out;
    void text(const std::string& t) const {
      out << testing::PrintToString(t.substr(0, 40));
      if (t.size() > 40) out << "... (" << t.size() << " bytes)";
    }
    void operator()(const InputRecord::Line& r) const {
      out << "Line{";
      text(r.text);
      out << ", " << r.line << ", " << int(r.ending) << "}";
    }
    void operator()(const InputRecord::BadLine& r) const {
      out << "BadLine{";
      text(r.text);
      out << ", " << r.line << ", " << int(r.ending) << ", " << record_failure_debug(r.failure) << "}";
    }
    void operator()(const InputRecord::BadFile& r) const {
      out << "BadFile{" << r.path << ", " << record_failure_debug(r.failure) << "}";
    }
  };
  std::visit(Print{*out}, record.value);
}

namespace {

// Builders for expected records; line defaults to an LF ending, the common case in the file tests.
InputRecord line(std::string text, uint64_t number, LineEnding ending = LineEnding::Lf) {
  return {InputRecord::Line{std::move(text), number, ending}};
}
InputRecord bad_line(std::string text, uint64_t number, LineEnding ending, RecordFailure failure) {
  return {InputRecord::BadLine{std::move(text), number, ending, std::move(failure)}};
}
InputRecord bad_file(std::string path, RecordFailure failure) {
  return {InputRecord::BadFile{std::move(path), std::move(failure)}};
}
// Shared failure values for the alternatives that carry no data.
const RecordFailure kNotText{RecordFailure::NotText{}};
const RecordFailure kTooLarge{RecordFailure::TooLarge{}};
const RecordFailure kUtf16{RecordFailure::Utf16{}};

// Collects records until receive yields none, keeping them in arrival order.
std::vector<InputRecord> drain(RecordReceiver& receiver) {
  std::vector<InputRecord> records;
  while (auto record = receiver.receive()) records.push_back(std::move(*record));
  return records;
}

// Starts the real input thread, so records come through the same channel and thread a run uses.
std::vector<InputRecord> read_all(std::vector<std::string> files) {
  auto receiver = start_reader(std::move(files));
  EXPECT_TRUE(receiver.has_value());
  return drain(*receiver);
}

class InputFiles : public testing::Test {
 protected:
  // Writes content to a file of that name in the test's temporary directory and returns the path
  // temp_.write gives back, which then appears in BadFile records.
  std::string file(const std::string& name, std::string_view content) {
    return temp_.write(name, std::string(content));
  }

  TempDir temp_;
  // Declared after temp_, so it is initialized from an already constructed TempDir.
  fs::path dir_{temp_.path()};
};

// Puts a file on descriptor 0 for one test, as a shell redirection would.
class StandardInputFrom {
 public:
  // saved_ keeps a duplicate of the original descriptor 0. The file is moved onto 0 and its own
  // descriptor closed, and the destructor puts the original back.
  explicit StandardInputFrom(const std::string& path) : saved_(dup(0)) {
    const int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
  }
  ~StandardInputFrom() {
    dup2(saved_, 0);
    close(saved_);
  }

 private:
  int saved_;
};

}  // namespace

TEST(LineRecord, EndingsTextAndVerdicts) {
  struct Case {
    std::string bytes;
    bool over_long;
    InputRecord expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Each case goes through line_record with number 7. A lone CR counts as CrLf and an inner CR
  // stays in the text; vertical tab and the UTF-8 mark stay as text. A NUL or an invalid byte
  // gives NotText with U+FFFD replacements, the cut-off sequence E2 82 becomes one replacement,
  // and over_long alone turns a short line into TooLarge.
  const Case cases[] = {
      {"a\n", false, line("a", 7, LineEnding::Lf)},
      {"a\r\n", false, line("a", 7, LineEnding::CrLf)},
      {"a\r", false, line("a", 7, LineEnding::CrLf)},
      {"a\rb\n", false, line("a\rb", 7, LineEnding::Lf)},
      {"  a \t", false, line("  a \t", 7, LineEnding::None)},
      {"\v\n", false, line("\v", 7, LineEnding::Lf)},
      {"\xEF\xBB\xBF\n", false, line("\xEF\xBB\xBF", 7, LineEnding::Lf)},
      {std::string("a\0b\n", 4), false, bad_line(std::string("a\0b", 3), 7, LineEnding::Lf, kNotText)},
      {"\xFF", false, bad_line(fffd, 7, LineEnding::None, kNotText)},
      {"x\xE2\x82\r\n", false, bad_line("x" + fffd, 7, LineEnding::CrLf, kNotText)},
      {"short\r", true, bad_line("short", 7, LineEnding::CrLf, kTooLarge)},
  };
  // The bytes are streamed on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(line_record(c.bytes, 7, c.over_long), c.expected) << c.bytes;
}

TEST(LineRecord, TooManyCharactersIsTooLargeEvenWhenNotText) {
  // Exactly 100000 characters fits; one more is trimmed back to 100000 and becomes TooLarge.
  EXPECT_EQ(line_record(std::string(100000, 'a') + "\n", 1, false), line(std::string(100000, 'a'), 1));
  EXPECT_EQ(line_record(std::string(100001, 'a') + "\n", 1, false),
            bad_line(std::string(100000, 'a'), 1, LineEnding::Lf, kTooLarge));
  // 100001 invalid bytes decode to 100001 three-byte replacements and are then trimmed to 100000.
  // TooLarge wins although the line is also not text, and without a line feed the ending is None.
  std::string invalid(100001, '\xFF');
  std::string replaced;
  for (int i = 0; i < 100000; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(line_record(invalid, 1, false), bad_line(replaced, 1, LineEnding::None, kTooLarge));
}

// Memory that runs out for one line fails its file as a read error does, and
// the next file is read; nothing ends the input thread's process.
TEST_F(InputFiles, MemoryRunningOutForALineFailsItsFile) {
  // The expected records show what the limit of 300000 does. "ok" is sent first and the big file
  // ends with one OutOfMemory BadFile; "never" is not sent, and next.txt gets number 2 because the
  // failing line was never counted.
  const std::string big = file("big.txt", "ok\n" + std::string(350000, 'x') + "\nnever\n");
  const std::string next = file("next.txt", "next\n");
  auto [sender, receiver] = record_channel();
  {
    FailAllocations out_of_memory(300000);  // a line's bytes, not a record's
    // read_records runs on the test thread, and the sender moves into its by-value parameter, so
    // the sending end is destroyed once it returns and drain can finish.
    read_records({big, next}, std::move(sender));
  }
  const RecordFailure out_of_memory_failure{RecordFailure::Unreadable{IoKind::OutOfMemory}};
  EXPECT_EQ(drain(receiver),
            (std::vector<InputRecord>{line("ok", 1), bad_file(big, out_of_memory_failure), line("next", 2)}));
}

TEST(StandardInputName, SingleDashComponentOnly) {
  // Accepted names are "-" followed only by empty or "." components.
  for (const char* name : {"-", "-/", "-//", "-/.", "-/./"}) EXPECT_TRUE(names_standard_input(name)) << name;
  // "-/.." and "-/x" name other paths, and the empty string is not standard input.
  for (const char* name : {"./-", "--", "-a", "/-", "-/..", "-/x", ""}) {
    EXPECT_FALSE(names_standard_input(name)) << name;
  }
}

TEST(RecordFailureText, FixedTexts) {
  // A refusal's text appears unchanged inside the parentheses.
  const std::pair<RecordFailure, std::string> cases[] = {
      {{RecordFailure::Unreadable{IoKind::NotFound}}, "not found"},
      {{RecordFailure::Unreadable{IoKind::IsADirectory}}, "is a directory"},
      {{RecordFailure::Unreadable{IoKind::InvalidData}}, "invalid data"},
      {{RecordFailure::Unreadable{IoKind::Other}}, "other error"},
      {kNotText, "not text"},
      {kUtf16, "UTF-16, convert it to UTF-8"},
      {kTooLarge, "too large"},
      {{RecordFailure::ServiceUnavailable{UnavailableCause::timed_out()}}, "service unavailable (timed out)"},
      {{RecordFailure::ServiceUnavailable{UnavailableCause::connection_failed()}},
       "service unavailable (connection failed)"},
      {{RecordFailure::ServiceUnavailable{UnavailableCause::refused("quota: 5 left")}},
       "service unavailable (quota: 5 left)"},
  };
  for (const auto& [failure, text] : cases) EXPECT_EQ(record_failure_text(failure), text);
  EXPECT_EQ(record_failure_debug({RecordFailure::Unreadable{IoKind::NotFound}}), "Unreadable(NotFound)");
  // The debug form quotes the refusal and escapes its inner quotes.
  EXPECT_EQ(record_failure_debug({RecordFailure::ServiceUnavailable{UnavailableCause::refused("no \"x\"")}}),
            "ServiceUnavailable(Refused(\"no \\\"x\\\"\"))");
}

TEST(IoKindTable, ErrnoValuesAndTexts) {
  // EIO is not in the mapping and falls to uncategorized; EPERM shares EACCES's text.
  const std::pair<int, std::string_view> cases[] = {
      {ENOENT, "not found"},
      {EACCES, "permission denied"},
      {EPERM, "permission denied"},
      {EISDIR, "is a directory"},
      {ENOTDIR, "not a directory"},
      {ELOOP, "filesystem loop or indirection limit (e.g. symlink loop)"},
      {EROFS, "read-only filesystem or storage medium"},
      {ENAMETOOLONG, "invalid filename"},
      {EOPNOTSUPP, "unsupported"},
      {EMFILE, "too many open files"},
      {EIO, "uncategorized error"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(io_kind_text(io_kind_from_errno(code)), text) << code;
}

TEST_F(InputFiles, LinesAreNumberedAcrossFilesAndBlankLinesCount) {
  // Only space, tab, form feed and the line-ending bytes make a line blank: a
  // vertical tab or a no-break space does not.
  const auto records = read_all({file("a", "x\n\n  \ny\n"), file("b", "one\r\n \t\f\r\n\v\n\xC2\xA0\nthree")});
  // In file a, x is 1, the empty and space-only lines use 2 and 3, and y is 4. File b continues at
  // 5, its space-tab-form-feed line takes 6, and its last line has no ending.
  const std::vector<InputRecord> expected{line("x", 1),  line("y", 4),         line("one", 5, LineEnding::CrLf),
                                          line("\v", 7), line("\xC2\xA0", 8), line("three", 9, LineEnding::None)};
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, UnreadableFilesBecomeRecordsAndReadingGoesOn) {
  const std::string missing = (dir_ / "missing").string();
  fs::create_directory(dir_ / "sub");
  const std::string a = file("a", "a\nb");
  const std::string through_file = a + "/x";
  // A directory opens read-only and then fails on read, and a path through a regular file fails to
  // open with ENOTDIR. None of the BadFile records takes a line number, so the last file's line is
  // 3.
  const auto records = read_all({a, missing, (dir_ / "sub").string(), through_file, file("c", "c\n")});
  const std::vector<InputRecord> expected{
      line("a", 1),
      line("b", 2, LineEnding::None),
      bad_file(missing, {RecordFailure::Unreadable{IoKind::NotFound}}),
      bad_file((dir_ / "sub").string(), {RecordFailure::Unreadable{IoKind::IsADirectory}}),
      bad_file(through_file, {RecordFailure::Unreadable{IoKind::NotADirectory}}),
      line("c", 3),
  };
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, Utf16MarkRefusesTheWholeFileOnlyOnItsFirstLine) {
  const std::string le = file("le", std::string("\xFF\xFEh\0i\0\n\0", 8));
  const std::string be = file("be", "\xFE\xFF");
  const std::string later = file("later", "a\n\xFF\xFE\n");
  const std::string lone = file("lone", "\xFF");
  // le and be start with the two byte orders and are refused whole, even be, which has no line
  // feed. later has the mark on its second line, which becomes two replacement characters, and
  // lone is one 0xFF byte, which is only invalid text.
  const auto records = read_all({file("a", "1\n2\n"), le, be, later, lone});
  const std::vector<InputRecord> expected{
      line("1", 1),
      line("2", 2),
      bad_file(le, kUtf16),
      bad_file(be, kUtf16),
      line("a", 3),
      bad_line("\xEF\xBF\xBD\xEF\xBF\xBD", 4, LineEnding::Lf, kNotText),
      bad_line("\xEF\xBF\xBD", 5, LineEnding::None, kNotText),
  };
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, Utf8MarkStaysInTheText) {
  const auto records = read_all({file("a", "\xEF\xBB\xBFhi\n"), file("b", "\xEF\xBB\xBF\n")});
  // The UTF-8 byte order mark is neither stripped nor treated as blank.
  const std::vector<InputRecord> expected{line("\xEF\xBB\xBFhi", 1), line("\xEF\xBB\xBF", 2)};
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, OverLongLines) {
  const std::string four_byte = "\xF0\x9F\x98\x80";
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += four_byte;  // 400000 bytes, 100000 characters
  std::string kept(100000, 'b');
  const auto records = read_all({file("a",
                                      wide + "\n" +                        // read whole, fits
                                          std::string(400000, 'a') + "\n" +  // read whole, too many characters
                                          std::string(400001, 'b') + "\n" +  // over the read limit
                                          std::string(500000, ' ') + "x\n" +  // blank in what was kept
                                          "next\n")});
  const std::vector<InputRecord> expected{
      line(wide, 1),
      bad_line(std::string(100000, 'a'), 2, LineEnding::Lf, kTooLarge),
      bad_line(kept, 3, LineEnding::None, kTooLarge),  // the kept part has no line feed
      line("next", 5),
  };
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, OverLongLastLineWithoutEnding) {
  // The read takes 400001 bytes, the remaining four are skipped, and end of input follows; the
  // kept part is trimmed to 100000.
  const auto records = read_all({file("a", std::string(400005, 'z'))});
  const std::vector<InputRecord> expected{bad_line(std::string(100000, 'z'), 1, LineEnding::None, kTooLarge)};
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, StandardInputIsSharedBetweenItsArguments) {
  // The first "-" stops at the UTF-16 mark; the second goes on from there.
  StandardInputFrom input(file("in", "\xFF\xFE\nsecond\nthird"));
  // The UTF-16 line is not counted, so a's line is 1 and standard input resumes at 2; the BadFile
  // uses the fixed standard-input path.
  const auto records = read_all({"-", file("a", "a\n"), "-/."});
  const std::vector<InputRecord> expected{
      bad_file("(standard input)", kUtf16),
      line("a", 1),
      line("second", 2),
      line("third", 3, LineEnding::None),
  };
  EXPECT_EQ(records, expected);
}

TEST_F(InputFiles, NoArgumentsReadStandardInput) {
  StandardInputFrom input(file("in", "x\n"));
  EXPECT_EQ(read_all({}), std::vector<InputRecord>{line("x", 1)});
}

TEST_F(InputFiles, ClosedStandardInputReadsAsEmpty) {
  const int saved = dup(0);
  close(0);
  // The expected records show "-" with descriptor 0 closed producing nothing, not even a BadFile,
  // before the file is read.
  const auto records = read_all({"-", file("a", "a\n")});
  dup2(saved, 0);
  close(saved);
  EXPECT_EQ(records, std::vector<InputRecord>{line("a", 1)});
}

TEST_F(InputFiles, ReaderEndsWhenTheReceiverIsDropped) {
  // The thread reads a pipe; once it has ended it closes the pipe, which the
  // writer sees as a broken pipe.
  const std::string fifo = (dir_ / "fifo").string();
  // The thread's open of a FIFO waits until this test opens the writing end, and its reads wait
  // for what the test writes.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction ignore {}, previous{};
  // SIGPIPE is ignored so that a write to the closed pipe returns -1 with EPIPE instead of killing
  // the test process.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  auto receiver = start_reader({fifo});
  ASSERT_TRUE(receiver.has_value());
  const int writer = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // lines holds only line feeds, blank lines that make no records. chunk holds r lines, twice the
  // channel capacity, so after the first is received the reader still has records to send when the
  // receiver is dropped.
  const std::string lines(2 * kRecordChannelCapacity, '\n');
  std::string chunk;
  for (size_t i = 0; i < 2 * kRecordChannelCapacity; ++i) chunk += "r\n";
  ASSERT_EQ(write(writer, chunk.data(), chunk.size()), ssize_t(chunk.size()));

  const auto first = receiver->receive();
  EXPECT_EQ(first, line("r", 1));
  bool named_input = false;
  // Looks for the thread's name through each task's comm entry under /proc.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    named_input = named_input || name == "input";
  }
  EXPECT_TRUE(named_input);

  { auto gone = std::move(*receiver); }
  // Writes until the pipe breaks; the minute only turns a reader that never ends into a failure.
  ssize_t written = 0;
  // With the receiver destroyed, the reader's next send fails and read_records returns. The
  // descriptor owner then closes the FIFO, and a later write fails.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (written >= 0 && std::chrono::steady_clock::now() < give_up) {
    written = write(writer, lines.data(), lines.size());
    if (written >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(written, -1);
  EXPECT_EQ(errno, EPIPE);
  close(writer);
  // Restores the previous SIGPIPE handling for later tests.
  sigaction(SIGPIPE, &previous, nullptr);
}
