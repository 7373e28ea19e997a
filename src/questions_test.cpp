/*
 * Table-driven tests of parse_question_set. Each case feeds in a text and compares verdict's
 * single-string result, so one expectation covers acceptance, the kinds found and their order, or
 * the exact error text. The groups cover texts that are no set, repeated names, input order,
 * question shapes and types, the instructions and criteria limits, undecodable strings,
 * byte-for-byte keeping of the text, the depth limit and the debug forms.
 */
#include "questions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// "ok" and the kinds in order, or the refusal's text.
std::string verdict(std::string_view text) {
  auto set = parse_question_set(text);
  if (!set) return questions_error_text(set.error());
  std::string out = "ok";
  // Each question adds a space, its name, an equals sign and its kind, so an empty name shows as "
  // =noul".
  for (const auto& [name, kind] : set->questions) out += fmt::format(" {}={}", name, question_kind_name(kind));
  return out;
}

// A set of one question "a" with the given definition.
std::string one(std::string_view definition) { return verdict(fmt::format(R"({{"a": {}}})", definition)); }

std::string choice_with(size_t options) {
  std::string criteria = "{";
  // The names o0, o1 and so on are all distinct, so the option count equals n, and only the first
  // name has no leading comma. choice_with(2) gives the criteria {"o0": "x","o1": "x"}.
  for (size_t i = 0; i < options; ++i) criteria += fmt::format(R"({}"o{}": "x")", i ? "," : "", i);
  criteria += "}";
  return R"({"type": "choice", "instructions": "x", "criteria": )" + criteria + "}";
}

std::string score_with(size_t levels) {
  std::string criteria = "[";
  // score_with(3) gives the criteria ["l0","l1","l2"], one element per level.
  for (size_t i = 0; i < levels; ++i) criteria += fmt::format("{}\"l{}\"", i ? "," : "", i);
  criteria += "]";
  return R"({"type": "score", "instructions": "x", "criteria": )" + criteria + "}";
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(QuestionSet, RefusesTextsThatAreNoSetOfQuestions) {
  // Empty and all-blank texts fail the syntax pass, and their column is the number of characters
  // read. Valid JSON that is not an object is NotAnObject, and an object with no members, even
  // padded with white space, has no questions.
  const Case cases[] = {
      {"", "not JSON: EOF while parsing a value at line 1 column 0"},
      {"   ", "not JSON: EOF while parsing a value at line 1 column 3"},
      {R"({"a":1} x)", "not JSON: trailing characters at line 1 column 9"},
      {"{\n\"a\": {\"type\": \"noul\",\n  \"instructions\": \"x\" \"criteria\": {}}}",
       "not JSON: expected `,` or `}` at line 3 column 23"},
      {"[]", "must be an object of named questions"},
      {"3", "must be an object of named questions"},
      {R"("a set")", "must be an object of named questions"},
      {"{}", "has no questions"},
      {" \n{ } ", "has no questions"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(QuestionSet, RepeatedNamesAreFoundBeforeAnyQuestionIsLookedAt) {
  // A repeat is reported even when the questions are invalid. The third case matches only after
  // the escape is decoded. In b, a, b, a the repeat of b is met first.
  const Case cases[] = {
      {R"({"a": {"type": "noul", "instructions": "x"}, "a": 5})", "question `a` appears twice"},
      {R"({"a": 5, "b": {}, "a": {"type": "noul", "instructions": "x"}})", "question `a` appears twice"},
      {R"({"a\u0062": 1, "ab": 2})", "question `ab` appears twice"},
      {R"({"b": 1, "a": 1, "b": 1, "a": 1})", "question `b` appears twice"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(QuestionSet, ChecksEachQuestionInInputOrder) {
  // In the first case both b and a are invalid, and b is reported because it comes first in the
  // input, not first alphabetically. The second case shows that an empty name and a name
  // containing a newline are accepted.
  const Case cases[] = {
      {R"({"z": {"type": "noul", "instructions": "x"}, "b": 1, "a": 2})",
       "question `b`: invalid type: integer `1`, expected an object with type and instructions"},
      {R"({"": {"type": "noul", "instructions": "x"}, "a\nb": ["choice", "x", {"y": 1}]})", "ok =noul a\nb=choice"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(QuestionSet, QuestionShapes) {
  // A repeated type keeps the last value, and 1e400 gives the reader's own message. Arrays must
  // have exactly three elements, and the type is checked before the length.
  const Case cases[] = {
      {R"({"type": "noul", "instructions": "x"})", "ok a=noul"},
      {R"({"instructions": "x", "type": "score", "criteria": [1, 2], "extra": null})", "ok a=score"},
      {R"({"type": "bad", "type": "noul", "instructions": "x"})", "ok a=noul"},
      {R"({"instructions": "x"})", "question `a`: missing field `type`"},
      {"{}", "question `a`: missing field `type`"},
      {"1", "question `a`: invalid type: integer `1`, expected an object with type and instructions"},
      {"-2.50", "question `a`: invalid type: floating point `-2.5`, expected an object with type and instructions"},
      {"null", "question `a`: invalid type: null, expected an object with type and instructions"},
      {"true", "question `a`: invalid type: boolean `true`, expected an object with type and instructions"},
      {"1e400", "question `a`: number out of range"},
      {R"("say \"hi\"")",
       R"(question `a`: invalid type: string "say \"hi\"", expected an object with type and instructions)"},
      {"[]", "question `a`: invalid length 0, expected an object with type and instructions"},
      {R"(["noul"])", "question `a`: invalid length 1, expected an object with type and instructions"},
      {R"(["noul", "x"])", "question `a`: invalid length 2, expected an object with type and instructions"},
      {R"(["noul", "x", null])", "ok a=noul"},
      {R"(["noul", "x", null, 1])", "question `a`: invalid length 4, expected fewer elements in array"},
      {R"(["Noul", "x"])", "question `a`: unknown variant `Noul`, expected one of `noul`, `choice`, `score`"},
      {R"([1])", "question `a`: invalid type: integer `1`, expected string or map"},
      {R"(["noul", null, null])", "question `a`: needs instructions"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.text), c.expected) << c.text;
}

TEST(QuestionSet, QuestionTypes) {
  // Covers the object form of type: one name with the value null is accepted, while other values
  // and other member counts are refused. Escapes in a type string are decoded before matching.
  const Case cases[] = {
      {R"({"type": "Noul", "instructions": "x"})",
       "question `a`: unknown variant `Noul`, expected one of `noul`, `choice`, `score`"},
      {R"({"type": {"noul": null}, "instructions": "x"})", "ok a=noul"},
      {R"({"type": {"noul": 1}, "instructions": "x"})", "question `a`: invalid type: integer `1`, expected unit"},
      {R"({"type": {"nope": 1}, "instructions": "x"})",
       "question `a`: unknown variant `nope`, expected one of `noul`, `choice`, `score`"},
      {R"({"type": {}, "instructions": "x"})", "question `a`: invalid value: map, expected map with a single key"},
      {R"({"type": {"noul": null, "score": null}, "instructions": "x"})",
       "question `a`: invalid value: map, expected map with a single key"},
      {R"({"type": ["noul"], "instructions": "x"})", "question `a`: invalid type: sequence, expected string or map"},
      {R"({"type": null, "instructions": "x"})", "question `a`: invalid type: null, expected string or map"},
      {R"({"type": -1e400, "instructions": "x"})", "question `a`: number out of range"},
      {R"({"type": {"noul": 1e400}, "instructions": "x"})", "question `a`: number out of range"},
      {R"({"type": "sc\u006fre", "instructions": "x", "criteria": ["l", "h"]})", "ok a=score"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.text), c.expected) << c.text;
}

TEST(QuestionSet, InstructionsAndCriteria) {
  // Both limits appear literally in these messages, so changing the option or level bounds means
  // changing these texts too.
  const std::string choice_error = "question `a`: a choice needs criteria with 1 to 255 options";
  const std::string score_error = "question `a`: a score needs criteria with 2 to 10 levels";
  const std::string noul_error = "question `a`: a noul's criteria must be an object";
  // Instructions only need to be present and non-null. The boundary cases sit on each side of the
  // 1 to 255 option and 2 to 10 level limits.
  const Case cases[] = {
      {R"({"type": "noul"})", "question `a`: needs instructions"},
      {R"({"type": "noul", "instructions": null})", "question `a`: needs instructions"},
      {R"({"type": "noul", "instructions": 0})", "ok a=noul"},
      {R"({"type": "noul", "instructions": ""})", "ok a=noul"},
      {R"({"type": "noul", "instructions": {}})", "ok a=noul"},
      {R"({"type": "score", "criteria": 5})", "question `a`: needs instructions"},
      {R"({"type": "noul", "instructions": "x", "criteria": []})", noul_error},
      {R"({"type": "noul", "instructions": "x", "criteria": "c"})", noul_error},
      {R"({"type": "noul", "instructions": "x", "criteria": {}})", "ok a=noul"},
      {R"({"type": "noul", "instructions": "x", "criteria": null})", "ok a=noul"},
      {R"({"type": "choice", "instructions": "x"})", choice_error},
      {R"({"type": "choice", "instructions": "x", "criteria": {}})", choice_error},
      {R"({"type": "choice", "instructions": "x", "criteria": ["a"]})", choice_error},
      {choice_with(1), "ok a=choice"},
      {choice_with(255), "ok a=choice"},
      {choice_with(256), choice_error},
      {R"({"type": "score", "instructions": "x", "criteria": ["low"]})", score_error},
      {R"({"type": "score", "instructions": "x", "criteria": {"a": 1, "b": 2}})", score_error},
      {R"({"type": "score", "instructions": "x"})", score_error},
      {score_with(2), "ok a=score"},
      {score_with(10), "ok a=score"},
      {score_with(11), score_error},
  };
  // Only the first 80 characters are streamed, since choice_with(256) builds a long text.
  for (const auto& c : cases) EXPECT_EQ(one(c.text), c.expected) << c.text.substr(0, 80);
}

// A name or type string that does not decode is refused as the reader refuses
// it, wherever it stands in the question; it never ends the member list early.
TEST(QuestionSet, UndecodableStringsInAQuestionAreTheReadersRefusal) {
  const std::string end_of_escape = "question `a`: unexpected end of hex escape";
  const std::string lone = "question `a`: lone leading surrogate in hex escape";
  // The first case also has array criteria, which alone would be a noul error. The name refusal
  // comes first because all members are read before any criteria check. The last case, a proper
  // pair of escapes, counts as one option.
  const Case cases[] = {
      {R"({"type": "noul", "instructions": "x", "\ud800": 1, "criteria": []})", end_of_escape},
      {R"({"\ud800": 1, "type": "noul", "instructions": "x"})", end_of_escape},
      {R"({"type": "noul", "\udc00x": 1, "instructions": "x"})", lone},
      {R"({"type": "\ud800", "instructions": "x"})", end_of_escape},
      {R"(["\udc00", "x", null])", lone},
      {R"({"type": {"\ud800": null}, "instructions": "x"})", end_of_escape},
      {R"({"type": "choice", "instructions": "x", "criteria": {"\ud800": 1, "b": 2}})", end_of_escape},
      {R"({"type": "choice", "instructions": "x", "criteria": {"\ud83d\ude00": 1}})", "ok a=choice"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.text), c.expected) << c.text;
}

TEST(QuestionSet, KeepsTheTextByteForByteWithoutSurroundingWhiteSpace) {
  // The inner text keeps spaces before a colon, an escape, a repeated member and the number 1.50
  // exactly as written.
  const std::string inner =
      "{\"kind\" :[\"choice\",\"What\\u0020kind?\",{\"flaky\":\"timing\", \"real\":\"bug\"}],\n"
      "  \"relevant\": {\"type\": \"noul\", \"instructions\": \"x\", \"instructions\": \"y\", \"n\": 1.50}}";
  // Leading space, tab, carriage return and newline, and the trailing newlines, must all be absent
  // from json.
  auto set = parse_question_set(" \t\r\n" + inner + "\n\n");
  ASSERT_TRUE(set) << questions_error_text(set.error());
  EXPECT_EQ(set->json, inner);
  const std::vector<std::pair<std::string, QuestionKind>> expected = {{"kind", QuestionKind::Choice},
                                                                       {"relevant", QuestionKind::Noul}};
  EXPECT_EQ(set->questions, expected);
}

TEST(QuestionSet, NestingLimitCountsTheSetsOwnObject) {
  // nested(n) builds n levels in all: two objects plus n-2 arrays around the scalar 1, so
  // nested(127) has 125 arrays.
  auto nested = [](size_t levels) {
    // The set's object, the question's object, then arrays inside the instructions.
    const size_t arrays = levels - 2;
    return fmt::format(R"({{"a": {{"type": "noul", "instructions": {}1{}}}}})", std::string(arrays, '['),
                       std::string(arrays, ']'));
  };
  EXPECT_EQ(verdict(nested(127)), "ok a=noul");
  // One level past kMaxDepth, and far past it, is refused as not an object rather than as bad
  // JSON. The syntax pass itself therefore accepts these depths.
  EXPECT_EQ(verdict(nested(128)), "must be an object of named questions");
  EXPECT_EQ(verdict(nested(5000)), "must be an object of named questions");
}

TEST(QuestionSet, DebugFormsNameVariantsAndFields) {
  // A name containing a quote appears escaped in the debug form, while the Shape's zero line and
  // column are printed as they are.
  QuestionsError question{QuestionsError::Question{"a\"b", QuestionProblem{QuestionProblem::Shape{{"missing field `type`", 0, 0}}}}};
  EXPECT_EQ(questions_error_debug(question),
            R"(Question { name: "a\"b", problem: Shape(JsonError { message: "missing field `type`", line: 0, column: 0 }) })");
  EXPECT_EQ(questions_error_debug({QuestionsError::NotJson{{"trailing characters", 1, 9}}}),
            R"(NotJson(JsonError { message: "trailing characters", line: 1, column: 9 }))");
  EXPECT_EQ(questions_error_debug({QuestionsError::Duplicate{"a"}}), R"(Duplicate("a"))");
  EXPECT_EQ(questions_error_debug({QuestionsError::NoQuestions{}}), "NoQuestions");
  EXPECT_EQ(question_problem_debug({QuestionProblem::ChoiceCriteria{}}), "ChoiceCriteria");
  // EmptyQuestion's text is checked by building the value directly.
  EXPECT_EQ(questions_error_text({QuestionsError::EmptyQuestion{}}), "the question is empty");
}

}  // namespace
