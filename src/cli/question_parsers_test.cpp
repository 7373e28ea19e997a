/*
 * Tests the three question sources against real behaviour. filter_question_parser builds its JSON
 * from the raw question text and refuses blank text. inline_questions_parser is compared with
 * parse_question_set on the same text. questions_file_parser reads files written into a fresh
 * temporary directory, and its results are compared with parse_question_set on the file's content,
 * so these tests check the reading layer: the 4 MiB bound, I/O errors, and the UTF-8 check.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli/value_parsers.h"
#include "process.h"

namespace {

// The error that every blank filter question is expected to give.
const QuestionsError kEmpty{QuestionsError::EmptyQuestion{}};

// Builds the same nested Unreadable error the parser returns, so results can be compared by value
// with ==.
QuestionsError unreadable(IoKind kind) {
  return QuestionsError{QuestionsError::Unreadable{RecordFailure{RecordFailure::Unreadable{kind}}}};
}

TEST(FilterQuestionParser, BuildsOneNoulQuestionNamedMatch) {
  auto set = filter_question_parser(" is it \"spam\"?\\\n\x01 ");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->questions, (std::vector<std::pair<std::string, QuestionKind>>{{"match", QuestionKind::Noul}}));
  EXPECT_EQ(set->json, R"({"match":{"instructions":" is it \"spam\"?\\\n\u0001 ","type":"noul"}})");
}

TEST(FilterQuestionParser, RefusesBlankQuestions) {
  // The last text holds only Unicode space characters outside ASCII, so blankness is expected to
  // cover more than ASCII white space.
  for (std::string_view text : {"", "   ", "\t\r\n", "\u3000\u00a0"}) {
    auto set = filter_question_parser(text);
    ASSERT_FALSE(set.has_value()) << text;
    EXPECT_EQ(set.error(), kEmpty) << text;
  }
  EXPECT_EQ(questions_error_text(kEmpty), "the question is empty");
}

TEST(InlineQuestionsParser, IsTheQuestionSetReader) {
  const std::string text = R"({"a":{"instructions":"x","type":"noul"}})";
  // The equality covers errors too, so "[]" checks that a refusal passes through unchanged.
  EXPECT_EQ(inline_questions_parser(text), parse_question_set(text));
  EXPECT_EQ(inline_questions_parser("[]"), parse_question_set("[]"));
}

// temp_ is declared before dir_, so it is built first and dir_ can read its path.
class QuestionsFileParser : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& content) { return temp_.write(name, content); }

  TempDir temp_;
  std::filesystem::path dir_{temp_.path()};
};

TEST_F(QuestionsFileParser, ReadsTheWholeFile) {
  // A valid UTF-8 text with two-byte characters passes the scan and parses like the same text in
  // memory.
  const std::string text = "{\"a\": {\"instructions\": \"is it \xc3\xa9t\xc3\xa9?\", \"type\": \"noul\"}}\n";
  EXPECT_EQ(questions_file_parser(write("q.json", text)), parse_question_set(text));
  // A file that reads fine but holds bad JSON gives the set reader's own error.
  EXPECT_EQ(questions_file_parser(write("bad.json", "{")), parse_question_set("{"));
}

// A question set may fill the whole 4 MiB the file is read to; one byte more
// is a file too large, not a set cut short.
TEST_F(QuestionsFileParser, ReadsUpToTheBound) {
  // 4 << 20 = 4,194,304 bytes, the same bound the parser reads to.
  constexpr size_t kBound = size_t{4} << 20;
  const std::string text = R"({"a":{"instructions":"x","type":"noul"}})";
  // Spaces pad the file to exactly the bound; trailing spaces leave the set unchanged.
  const std::string padded = text + std::string(kBound - text.size(), ' ');
  EXPECT_EQ(questions_file_parser(write("full.json", padded)), parse_question_set(text));
  auto over = questions_file_parser(write("over.json", padded + " "));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), unreadable(IoKind::FileTooLarge));
  EXPECT_EQ(questions_error_text(over.error()), "file too large");
}

TEST_F(QuestionsFileParser, UnreadableFiles) {
  // Nothing has been written to the fresh directory, so this path does not exist.
  auto missing = questions_file_parser((dir_ / "missing.json").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), unreadable(IoKind::NotFound));
  EXPECT_EQ(questions_error_text(missing.error()), "not found");

  EXPECT_EQ(questions_file_parser(dir_.string()).error(), unreadable(IoKind::IsADirectory));
  // A lone 0xE9 byte is not valid UTF-8, so the file is refused before any JSON parsing.
  auto latin1 = questions_file_parser(write("latin1.json", "{\"caf\xe9\": 1}"));
  EXPECT_EQ(latin1.error(), unreadable(IoKind::InvalidData));
  EXPECT_EQ(questions_error_text(latin1.error()), "invalid data");
}

}  // namespace
