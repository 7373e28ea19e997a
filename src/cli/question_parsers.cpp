// The value parsers of the question sources (-q, -f and filter's QUESTION).
// Apart from the number parsers because they need the question-set layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/value_parsers.h"
#include "io_error.h"
#include "json/writer.h"
#include "text.h"
#include "unicode.h"

namespace {

QuestionsError unreadable(IoKind kind) {
  return QuestionsError{QuestionsError::Unreadable{RecordFailure{RecordFailure::Unreadable{kind}}}};
}

// A question set is a few kilobytes; a path that reads on and on is refused
// past this size.
constexpr size_t kMaxQuestionsFileSize = size_t{4} << 20;

// The whole file, or the kind of the I/O error that stopped the read.
std::expected<std::string, IoKind> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_kind_from_errno(errno));
  auto content = read_within(fd, kMaxQuestionsFileSize);
  // Nothing was written through the descriptor, so its close has nothing to report.
  ::close(fd);
  if (!content) return std::unexpected(io_kind_from_errno(content.error().code));
  return std::move(*content);
}

}  // namespace

std::expected<QuestionSet, QuestionsError> questions_file_parser(std::string_view path) {
  auto content = read_file(std::string(path));
  if (!content) return std::unexpected(unreadable(content.error()));
  if (!scan_utf8(*content).valid) return std::unexpected(unreadable(IoKind::InvalidData));
  return parse_question_set(*content);
}

std::expected<QuestionSet, QuestionsError> inline_questions_parser(std::string_view text) {
  return parse_question_set(text);
}

std::expected<QuestionSet, QuestionsError> filter_question_parser(std::string_view text) {
  if (is_blank(text)) return std::unexpected(QuestionsError{QuestionsError::EmptyQuestion{}});
  // Built directly rather than parsed: the question is the user's text as is,
  // so only the JSON writer's escaping stands between it and the request.
  std::string json = R"({"match":{"instructions":)";
  append_json_string(json, text);
  json += R"(,"type":"noul"}})";
  return QuestionSet{{{"match", QuestionKind::Noul}}, std::move(json)};
}
