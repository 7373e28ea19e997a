#include "file.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
