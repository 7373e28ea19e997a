/*
 * Validates a question set in several passes over the same text. check_document does the syntax
 * pass and trims surrounding white space. read_pairs then lists the top object's members in order
 * under the depth limit. Repeated names are refused before any question is looked at, and
 * next_question then checks each value in input order, stopping at the first problem. Inside a
 * question, values are re-read with unlimited readers, and objects collapse to the last occurrence
 * of each name. The remaining functions render errors as user text or as debug forms.
 */
#include "questions.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "json/reader.h"

namespace {

// Question sets are refused past this many levels of arrays and objects, the
// set's own object counting as the first.
constexpr size_t kMaxDepth = 127;
// A choice's criteria object must hold 1 to 255 distinct names; both 0 and 256 are refused.
constexpr size_t kMinOptions = 1, kMaxOptions = 255;
// A score's criteria array must hold 2 to 10 elements, and the elements may be of any JSON type.
constexpr size_t kMinLevels = 2, kMaxLevels = 10;
// Serves as the expected text for a question of the wrong value type and for an array shorter than
// three elements.
constexpr std::string_view kQuestionShape = "an object with type and instructions";
// The order matches QuestionKind's numbers, so an index into this array converts to the kind and
// back.
constexpr std::array<std::string_view, 3> kKindNames = {"noul", "choice", "score"};

// A question's value has passed the syntax pass, so the reader's own errors
// cannot happen when it is read again; each value is read with its own reader
// and no depth limit.
json::Reader reader_of(std::string_view value) { return json::Reader(value, static_cast<size_t>(-1)); }

// Line and column are both set to 0, which is how a Shape error's missing position is written.
QuestionProblem shape(std::string message) { return {QuestionProblem::Shape{JsonError{std::move(message), 0, 0}}}; }

// "invalid type: {}, expected {}" for the value met, or the reader's own
// refusal of it (a number out of range).
std::string invalid_type(std::string_view value, std::string_view expected) {
  auto reader = reader_of(value);
  std::string scratch;
  // describe_here names the value met, for example integer `1`, or floating point `-2.5` for
  // -2.50. For 1e400 it refuses instead, and that message, number out of range, is returned in
  // place of the type message.
  auto met = reader.describe_here(scratch);
  if (!met) return met.error().message;
  return fmt::format("invalid type: {}, expected {}", json::describe(*met), expected);
}

// An absent value and the literal text null count alike. The text is an exact span of an already
// validated value, so null has no other spelling here.
bool is_null(std::optional<std::string_view> value) { return !value || *value == "null"; }

json::Kind kind_of(std::string_view value) {
  auto reader = reader_of(value);
  auto kind = reader.peek_kind();
  // A value whose kind cannot be peeked is treated as null.
  return kind ? *kind : json::Kind::Null;
}

// A reader's refusal, as a question's problem keeps it: the message alone.
using Refusal = std::string;

// Walks the members of an object value in order, handing each decoded name
// and value text to `on_member` until it returns false. A name that does not
// decode (a lone surrogate escape) is the reader's refusal, not an end.
template <class OnMember>
std::expected<void, Refusal> walk_members(std::string_view value, OnMember on_member) {
  auto reader = reader_of(value);
  std::string scratch, name;
  // A value that is not an object yields no members and no error.
  if (!reader.begin_object()) return {};
  for (;;) {
    auto member = reader.next_member(scratch);
    if (!member) return std::unexpected(std::move(member.error().message));
    // An empty member means the object's closing brace was reached.
    if (!*member) return {};
    name.assign((*member)->name);  // the view dies with the next read
    auto span = reader.skip_value();
    if (!span) return std::unexpected(std::move(span.error().message));
    // A callback returning false stops the walk early, and the walk still counts as a success.
    if (!on_member(name, span->of(value))) return {};
  }
}

// The members of an object value with repeated names collapsed, the last
// occurrence winning, as a map of the object would hold them.
using Members = std::unordered_map<std::string, std::string_view>;

std::expected<Members, Refusal> members_of(std::string_view value) {
  Members members;
  auto walked = walk_members(value, [&](const std::string& name, std::string_view text) {
    // insert_or_assign keeps the last value for each name, so {"type": "bad", "type": "noul"}
    // reads as noul.
    members.insert_or_assign(name, text);
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return members;
}

// How many distinct names an object value holds, counting no further than
// `limit` + 1.
std::expected<size_t, Refusal> distinct_member_count(std::string_view value, size_t limit) {
  std::unordered_set<std::string> names;
  auto walked = walk_members(value, [&](const std::string& name, std::string_view) {
    names.insert(name);
    // Stops at the first name past the limit. With limit 255, the 256th distinct name ends the
    // walk and 256 is returned, which is enough to refuse the criteria without reading the rest.
    return names.size() <= limit;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return names.size();
}

std::vector<std::string_view> elements_of(std::string_view value) {
  std::vector<std::string_view> elements;
  auto reader = reader_of(value);
  // A non-array gives an empty list. A read error simply ends the list, because the value already
  // passed the syntax pass.
  if (!reader.begin_array()) return elements;
  for (;;) {
    auto more = reader.next_element();
    if (!more || !*more) break;
    auto span = reader.skip_value();
    if (!span) break;
    elements.push_back(span->of(value));
  }
  return elements;
}

std::expected<QuestionKind, Refusal> kind_named(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i)
    if (name == kKindNames[i]) return static_cast<QuestionKind>(i);
  // Unknown names, including a different case such as Noul, get the unknown-variant message that
  // lists all three names.
  return std::unexpected(json::unknown_variant(name, json::one_of(kKindNames)));
}

// The type of a question: a kind's name, or an object whose one member is a
// kind's name with the value null.
std::expected<QuestionKind, Refusal> read_question_kind(std::string_view value) {
  switch (kind_of(value)) {
    case json::Kind::String: {
      auto reader = reader_of(value);
      std::string scratch;
      auto name = reader.read_string(scratch);
      if (!name) return std::unexpected(std::move(name.error().message));
      return kind_named(*name);
    }
    case json::Kind::Object: {
      auto members = members_of(value);
      if (!members) return std::unexpected(std::move(members.error()));
      // The count is taken after collapsing. So {} and two different names are refused, while one
      // name repeated counts once.
      if (members->size() != 1)
        return std::unexpected(json::invalid_value(json::Unexpected::map(), "map with a single key"));
      const auto& [name, member] = *members->begin();
      auto kind = kind_named(name);
      // An unknown name is reported before its value is checked, so {"nope": 1} gives unknown
      // variant rather than a type error.
      if (kind && member != "null") return std::unexpected(invalid_type(member, "unit"));
      return kind;
    }
    default:
      return std::unexpected(invalid_type(value, "string or map"));
  }
}

std::expected<QuestionKind, QuestionProblem> next_question(std::string_view value) {
  std::optional<std::string_view> instructions, criteria;
  std::expected<QuestionKind, Refusal> kind;
  switch (kind_of(value)) {
    case json::Kind::Object: {
      auto members = members_of(value);
      if (!members) return std::unexpected(shape(std::move(members.error())));
      std::optional<std::string_view> type;
      // Members other than type, instructions and criteria are ignored.
      for (const auto& [name, member] : *members) {
        if (name == "type") type = member;
        if (name == "instructions") instructions = member;
        if (name == "criteria") criteria = member;
      }
      if (!type) return std::unexpected(shape(json::missing_field("type")));
      kind = read_question_kind(*type);
      if (!kind) return std::unexpected(shape(kind.error()));
      break;
    }
    case json::Kind::Array: {
      auto elements = elements_of(value);
      if (elements.empty()) return std::unexpected(shape(json::invalid_length(0, kQuestionShape)));
      // The type is read before the length is checked. So ["Noul", "x"] reports an unknown variant
      // and [1] reports a type error, while ["noul"] reports length 1.
      kind = read_question_kind(elements[0]);
      if (!kind) return std::unexpected(shape(kind.error()));
      if (elements.size() < 3) return std::unexpected(shape(json::invalid_length(elements.size(), kQuestionShape)));
      // More than three elements gets its own expected text, separate from the one for too few.
      if (elements.size() > 3)
        return std::unexpected(shape(json::invalid_length(elements.size(), "fewer elements in array")));
      instructions = elements[1];
      criteria = elements[2];
      break;
    }
    default:
      return std::unexpected(shape(invalid_type(value, kQuestionShape)));
  }
  // Any non-null instructions value passes, including 0, an empty string or an object.
  if (is_null(instructions)) return std::unexpected(QuestionProblem{QuestionProblem::NoInstructions{}});
  // Null criteria are treated the same as absent criteria.
  if (is_null(criteria)) criteria.reset();
  switch (*kind) {
    case QuestionKind::Noul:
      // A noul may have no criteria, but criteria that are present must be an object, even an
      // empty one.
      if (criteria && kind_of(*criteria) != json::Kind::Object)
        return std::unexpected(QuestionProblem{QuestionProblem::NoulCriteria{}});
      break;
    case QuestionKind::Choice: {
      std::expected<size_t, Refusal> options = 0;
      // Criteria that are missing or not an object count as zero options and so fail. Only an
      // undecodable name inside them becomes a Shape error instead.
      if (criteria && kind_of(*criteria) == json::Kind::Object) options = distinct_member_count(*criteria, kMaxOptions);
      if (!options) return std::unexpected(shape(std::move(options.error())));
      if (*options < kMinOptions || *options > kMaxOptions)
        return std::unexpected(QuestionProblem{QuestionProblem::ChoiceCriteria{}});
      break;
    }
    case QuestionKind::Score: {
      // Criteria that are missing or not an array count as zero levels. Elements are counted
      // whatever their types, so [1, 2] passes.
      size_t levels = criteria && kind_of(*criteria) == json::Kind::Array ? elements_of(*criteria).size() : 0;
      if (levels < kMinLevels || levels > kMaxLevels)
        return std::unexpected(QuestionProblem{QuestionProblem::ScoreCriteria{}});
      break;
    }
  }
  return *kind;
}

// The set's members in input order, repeats kept; nothing when the text is
// not an object within the depth limit.
std::optional<std::vector<std::pair<std::string, json::Span>>> read_pairs(std::string_view text) {
  // check_document already trimmed the text, so an object must begin at its very first byte.
  // Arrays, numbers and strings stop here.
  if (text.empty() || text[0] != '{') return std::nullopt;
  // Going past kMaxDepth makes a read fail, which turns the whole set into NotAnObject rather than
  // a JSON error.
  json::Reader reader(text, kMaxDepth);
  std::string scratch;
  std::vector<std::pair<std::string, json::Span>> pairs;
  if (!reader.begin_object()) return std::nullopt;
  for (;;) {
    auto member = reader.next_member(scratch);
    if (!member) return std::nullopt;
    if (!*member) break;
    std::string name((*member)->name);
    auto span = reader.skip_value();
    if (!span) return std::nullopt;
    // Each span indexes into the text passed in, so it is read against that same text later.
    pairs.emplace_back(std::move(name), *span);
  }
  if (!reader.finish()) return std::nullopt;
  return pairs;
}

// Prints the message quoted and escaped, for example JsonError { message: "trailing characters",
// line: 1, column: 9 }.
std::string json_error_debug(const JsonError& error) {
  return fmt::format("JsonError {{ message: {}, line: {}, column: {} }}", json::quoted_literal(error.message),
                     error.line, error.column);
}

// Merges the lambdas' call operators into one overload set, so std::visit calls the lambda that
// matches each alternative. Class template argument deduction builds it straight from the lambdas.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Indexes by the enum's number, which kKindNames mirrors.
std::string_view question_kind_name(QuestionKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::expected<QuestionSet, QuestionsError> parse_question_set(std::string_view text) {
  // The syntax pass yields the document's span without surrounding white space. A syntax error
  // keeps its line and column.
  auto span = json::check_document(text);
  if (!span) return std::unexpected(QuestionsError{QuestionsError::NotJson{json::to_json_error(text, span.error())}});
  QuestionSet set;
  // The spans from read_pairs point into set.json, so this copy is made first, and every value is
  // later read from it.
  set.json = std::string(span->of(text));

  auto pairs = read_pairs(set.json);
  if (!pairs) return std::unexpected(QuestionsError{QuestionsError::NotAnObject{}});
  if (pairs->empty()) return std::unexpected(QuestionsError{QuestionsError::NoQuestions{}});

  std::unordered_set<std::string_view> names;
  names.reserve(pairs->size());
  for (const auto& [name, value] : *pairs)
    if (!names.insert(name).second) return std::unexpected(QuestionsError{QuestionsError::Duplicate{name}});

  set.questions.reserve(pairs->size());
  // Questions are checked in input order, and the first problem ends the parse, so later questions
  // are never examined.
  for (const auto& [name, value] : *pairs) {
    auto kind = next_question(value.of(set.json));
    if (!kind) return std::unexpected(QuestionsError{QuestionsError::Question{name, std::move(kind.error())}});
    set.questions.emplace_back(name, *kind);
  }
  return set;
}

std::string question_problem_text(const QuestionProblem& problem) {
  // Each problem alternative has its own lambda. The limits in the messages come from the same
  // constants the checks use.
  return std::visit(Overloaded{
                        [](const QuestionProblem::Shape& p) { return json_error_text(p.error); },
                        [](const QuestionProblem::NoInstructions&) { return std::string("needs instructions"); },
                        [](const QuestionProblem::NoulCriteria&) {
                          return std::string("a noul's criteria must be an object");
                        },
                        [](const QuestionProblem::ChoiceCriteria&) {
                          return fmt::format("a choice needs criteria with {} to {} options", kMinOptions, kMaxOptions);
                        },
                        [](const QuestionProblem::ScoreCriteria&) {
                          return fmt::format("a score needs criteria with {} to {} levels", kMinLevels, kMaxLevels);
                        },
                    },
                    problem.value);
}

std::string questions_error_text(const QuestionsError& error) {
  return std::visit(Overloaded{
                        [](const QuestionsError::Question& e) {
                          return fmt::format("question `{}`: {}", e.name, question_problem_text(e.problem));
                        },
                        [](const QuestionsError::Unreadable& e) { return record_failure_text(e.failure); },
                        [](const QuestionsError::NotJson& e) { return fmt::format("not JSON: {}", json_error_text(e.error)); },
                        [](const QuestionsError::NotAnObject&) { return std::string("must be an object of named questions"); },
                        [](const QuestionsError::NoQuestions&) { return std::string("has no questions"); },
                        [](const QuestionsError::Duplicate& e) { return fmt::format("question `{}` appears twice", e.name); },
                        [](const QuestionsError::EmptyQuestion&) { return std::string("the question is empty"); },
                    },
                    error.value);
}

// The debug forms print the variant name with its fields. Strings go through quoted_literal, so
// embedded quotes come out escaped.
std::string question_problem_debug(const QuestionProblem& problem) {
  return std::visit(Overloaded{
                        [](const QuestionProblem::Shape& p) { return fmt::format("Shape({})", json_error_debug(p.error)); },
                        [](const QuestionProblem::NoInstructions&) { return std::string("NoInstructions"); },
                        [](const QuestionProblem::NoulCriteria&) { return std::string("NoulCriteria"); },
                        [](const QuestionProblem::ChoiceCriteria&) { return std::string("ChoiceCriteria"); },
                        [](const QuestionProblem::ScoreCriteria&) { return std::string("ScoreCriteria"); },
                    },
                    problem.value);
}

std::string questions_error_debug(const QuestionsError& error) {
  return std::visit(Overloaded{
                        [](const QuestionsError::Question& e) {
                          return fmt::format("Question {{ name: {}, problem: {} }}", json::quoted_literal(e.name),
                                             question_problem_debug(e.problem));
                        },
                        [](const QuestionsError::Unreadable& e) {
                          return fmt::format("Unreadable({})", record_failure_debug(e.failure));
                        },
                        [](const QuestionsError::NotJson& e) { return fmt::format("NotJson({})", json_error_debug(e.error)); },
                        [](const QuestionsError::NotAnObject&) { return std::string("NotAnObject"); },
                        [](const QuestionsError::NoQuestions&) { return std::string("NoQuestions"); },
                        [](const QuestionsError::Duplicate& e) {
                          return fmt::format("Duplicate({})", json::quoted_literal(e.name));
                        },
                        [](const QuestionsError::EmptyQuestion&) { return std::string("EmptyQuestion"); },
                    },
                    error.value);
}
