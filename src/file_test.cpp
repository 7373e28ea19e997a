#include "file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "process.h"

namespace {

FileRead read(const TempDir& dir, const std::string& name, const std::string& content) {
  return read_file_record(dir.write(name, content));
}

FileContent content(std::string text, bool truncated) { return FileContent{std::move(text), truncated}; }

}  // namespace

TEST(FileRecord, DecodesAndSkips) {
  TempDir dir;
  struct Case {
    std::string bytes;
    FileRead expected;
  } cases[] = {
      {"plain text\n", content("plain text\n", false)},
      {"\xEF\xBB\xBFwith mark", content("with mark", false)},
      {std::string("\xFF\xFEh\0i\0", 6), content("hi", false)},
      {std::string("\xFE\xFF\0h\0i", 6), content("hi", false)},
      {"", SkipReason::Empty},
      {"\xEF\xBB\xBF", SkipReason::Empty},
      {"caf\xE9", SkipReason::Binary},
      {std::string("a\0b", 3), SkipReason::Binary},
      {std::string("\xFF\xFE\x00\xD8", 4), SkipReason::Binary},  // a lone high surrogate at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(dir, "f", c.bytes), c.expected) << c.bytes;
  }
}

TEST(FileRecord, ReadsAtMost400000Bytes) {
  TempDir dir;
  EXPECT_EQ(read(dir, "exact", std::string(400000, 'a')),
            FileRead(content(std::string(100000, 'a'), true)));  // cut to 100000 characters

  // 400000 bytes of two-byte characters are 200000 characters: cut, truncated.
  std::string two_byte;
  for (int i = 0; i < 200000; ++i) two_byte += "\xC3\xA9";
  auto whole = std::get<FileContent>(read(dir, "two", two_byte));
  EXPECT_TRUE(whole.truncated);
  EXPECT_EQ(whole.text.size(), 200000u);

  // A file of exactly 400000 bytes that needs no cut is not truncated.
  std::string wide;
  for (int i = 0; i < 100000; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_EQ(read(dir, "wide", wide), FileRead(content(wide, false)));

  // One byte more: read to the boundary and truncated, even under 100000 characters.
  EXPECT_EQ(read(dir, "wider", wide + "x"), FileRead(content(wide, true)));

  // A character cut at the boundary of a longer file is left out, not "binary".
  std::string cut = std::string(399999, 'a') + "\xC3\xA9";
  auto left = std::get<FileContent>(read(dir, "cut", cut));
  EXPECT_TRUE(left.truncated);
  EXPECT_EQ(left.text, std::string(100000, 'a'));
}

// Files under /proc, like pipes, give a size of 0 and still have content.
TEST(FileRecord, ASizeOfZeroStillReadsTheContent) {
#if !defined(__linux__)
  GTEST_SKIP() << "no /proc here";
#endif
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(read_file_record("/proc/version"), FileRead(content(version, false)));
}

TEST(FileRecord, DirectoriesAndMissingPaths) {
  TempDir dir;
  dir.write("sub/x", "x");
  EXPECT_EQ(read_file_record(dir.path() + "/sub"), FileRead(SkipReason::Directory));
  ASSERT_EQ(::symlink((dir.path() + "/sub").c_str(), (dir.path() + "/link").c_str()), 0);
  EXPECT_EQ(read_file_record(dir.path() + "/link"), FileRead(SkipReason::Directory));
  EXPECT_EQ(read_file_record(dir.path() + "/missing"),
            FileRead(RecordFailure{RecordFailure::Unreadable{IoKind::NotFound}}));
  EXPECT_EQ(record_failure_text(std::get<RecordFailure>(read_file_record(dir.path() + "/missing"))),
            "not found");
}

namespace {

// What read_file_record makes of `bytes` when they come through a FIFO,
// whose status says 0 whatever it holds. With `pause_at`, the writer waits
// there until the reader has taken everything before it.
FileRead read_through_fifo(const std::string& bytes, size_t pause_at = std::string::npos) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  if (::mkfifo(fifo.c_str(), 0600) != 0) return RecordFailure{RecordFailure::Unreadable{IoKind::Other}};
  // The reader stops at its bound and closes: the rest is refused, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < bytes.size();) {
      const size_t end = at < pause_at ? std::min(pause_at, bytes.size()) : bytes.size();
      const ssize_t n = ::write(fd, bytes.data() + at, end - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      // A reader that went away leaves its bytes: a minute is the safety net.
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      int waiting = 0;
      while (at == pause_at && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ::close(fd);
  });
  FileRead read = read_file_record(fifo);
  writer.join();
  return read;
}

std::string repeated(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

size_t open_descriptors() {
  size_t count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds) != nullptr) ++count;
    ::closedir(fds);
  }
  return count;
}

}  // namespace

// A file is longer than the bound when more bytes follow, whatever its status
// says: the same bytes give the same record from a FIFO as from a plain file.
TEST(FileRecord, ASizeOfZeroIsJudgedByWhatFollows) {
  TempDir dir;
  const std::string euros = repeated("\xE2\x82\xAC", 170000);  // 510000 bytes, one cut at 400000
  const std::string wide = repeated("\xF0\x9F\x98\x80", 100000);  // exactly 400000 bytes
  struct Case {
    std::string bytes;
    FileRead expected;
  } cases[] = {
      {euros, content(repeated("\xE2\x82\xAC", 100000), true)},
      {wide, content(wide, false)},
      {wide + "x", content(wide, true)},
      {wide + std::string(1, '\0'), content(wide, true)},  // what lies past the bound is never judged
      {"short\n", content("short\n", false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_through_fifo(c.bytes), c.expected) << c.bytes.size();
    EXPECT_EQ(read(dir, "f", c.bytes), c.expected) << c.bytes.size();
  }
  // The byte past the bound comes only after the reader has taken the rest.
  EXPECT_EQ(read_through_fifo(wide + "x", wide.size()), FileRead(content(wide, true)));
}

// A read that fails gives its descriptor back: a run of many such files does
// not run out of them.
TEST(FileRecord, AFailedReadClosesTheFile) {
#if !defined(__linux__)
  GTEST_SKIP() << "no /proc here";
#endif
  const size_t before = open_descriptors();
  // The first page of the address space is never mapped: reading it fails.
  EXPECT_EQ(read_file_record("/proc/self/mem"), FileRead(RecordFailure{RecordFailure::Unreadable{IoKind::Uncategorized}}));
  EXPECT_EQ(open_descriptors(), before);
}
