/*
 * Tests the decoding of an answers object and its check against a question set, by the exact text
 * of each refusal. judge runs decode_answers, then check_answers on what decoded, and turns the
 * first refusal into text with answer_error_text, so each case names one expected string or "ok".
 * Decoding refusals carry the decoder's position and no question name, while check refusals name
 * the question. Further tests cover NaN, exact name lookup with find_answer and the per-instance
 * keys of AnswerNameHash.
 */
#include "service/answers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Builds a set from name and kind pairs in the order given; the second member is the same text
// `{}` for every set here.
QuestionSet questions(std::vector<std::pair<std::string, QuestionKind>> list) { return {std::move(list), "{}"}; }

// One question, `match`, asking for a noul; most cases check against it.
const QuestionSet kMatch = questions({{"match", QuestionKind::Noul}});

// "ok", or the text of the first refusal: decoding first, then the checks.
std::string judge(const QuestionSet& set, std::string_view text) {
  auto answers = decode_answers(text);
  // A decoding error is wrapped as Undecodable so both kinds of refusal go through the same
  // answer_error_text.
  if (!answers) return answer_error_text({AnswerError::Undecodable{answers.error()}});
  auto checked = check_answers(set, *answers);
  if (!checked) return answer_error_text(checked.error());
  return "ok";
}

TEST(Answers, DecodeAndCheckAgainstTheQuestions) {
  // One question of each kind, in the order a, b, c, which is the order the check reports in.
  const QuestionSet three = questions({{"a", QuestionKind::Noul}, {"b", QuestionKind::Choice}, {"c", QuestionKind::Score}});
  struct Case {
    const QuestionSet& set;
    std::string text;
    std::string expected;
  };
  // Traced from the cases: field order inside an answer is free, and the array form puts the type
  // first; answers to no question and unknown fields are ignored. Of two answers with one name the
  // later counts: 0.2 then 1.5 is refused for 1.5, while 1.5 then 0.9 passes. 12345678901234567890
  // is read as a double and printed back as 12345678901234567000. Names match case-sensitively,
  // and the first failing question in set order is reported, so `b` with a score is named while
  // `c` is also missing.
  const Case cases[] = {
      {kMatch, R"({"match":{"type":"noul","noul":1}})", "ok"},
      {kMatch, R"({"match":{"noul":0,"type":"noul"}})", "ok"},
      {kMatch, R"({"match":{"type":"noul","noul":-0.0}})", "ok"},
      {kMatch, R"({"match":["noul",0.8]})", "ok"},
      {kMatch, R"({"match":{"type":"noul","noul":0.5,"reason":{"x":[1]}},"other":{"type":"score"}})", "ok"},
      {kMatch, R"({"match":{"type":"noul","noul":0.2},"match":{"type":"noul","noul":1.5}})",
       "unexpected answer to `match`: probability 1.5 is not between 0 and 1"},
      {kMatch, R"({"match":{"type":"noul","noul":1.5},"match":{"type":"noul","noul":0.9}})", "ok"},
      {kMatch, R"({"match":{"type":"noul","noul":1.0000001}})",
       "unexpected answer to `match`: probability 1.0000001 is not between 0 and 1"},
      {kMatch, R"({"match":{"type":"noul","noul":-0.25}})",
       "unexpected answer to `match`: probability -0.25 is not between 0 and 1"},
      {kMatch, R"({"match":{"type":"noul","noul":2}})",
       "unexpected answer to `match`: probability 2 is not between 0 and 1"},
      {kMatch, R"({"match":{"type":"noul","noul":1e-7}})", "ok"},
      {kMatch, R"({"match":{"type":"noul","noul":12345678901234567890}})",
       "unexpected answer to `match`: probability 12345678901234567000 is not between 0 and 1"},
      {kMatch, R"({"Match":{"type":"noul","noul":1}})", "unexpected answer to `match`: missing"},
      {kMatch, "{}", "unexpected answer to `match`: missing"},
      {kMatch, R"({"match":{"type":"score","level":"high"}})", "unexpected answer to `match`: a score, asked for a noul"},
      {three, R"({"c":{"type":"score"},"b":{"type":"choice","option":"x","reason":"y"},"a":{"type":"noul","noul":0}})",
       "ok"},
      {three, R"({"a":["noul",1],"b":["choice"],"c":["score"]})", "ok"},
      // What a choice or score answer holds besides its type is never read, even a "noul".
      {three, R"({"a":["noul",0],"b":{"type":"choice","noul":1e400},"c":{"noul":"\ud800","type":"score","noul":{}}})",
       "ok"},
      {three, R"({"b":{"type":"noul","noul":0.5},"c":{"type":"score"}})", "unexpected answer to `a`: missing"},
      {three, R"({"a":{"type":"noul","noul":0.5},"b":{"type":"score"}})",
       "unexpected answer to `b`: a score, asked for a choice"},
      {three, R"({"a":{"type":"choice"},"b":{"type":"choice"},"c":{"type":"score"}})",
       "unexpected answer to `a`: a choice, asked for a noul"},
  };
  // The case text is streamed into the failure message, so a failing entry can be told apart.
  for (const auto& c : cases) EXPECT_EQ(judge(c.set, c.text), c.expected) << c.text;
}

TEST(Answers, RefuseWhatDoesNotDecode) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns are where the decoder stopped. When `type` comes after the other fields, a wrong field
  // type surfaces only at the closing brace (column 44), while an out-of-range number is refused
  // where it ends (column 23). The array form counts elements after its tag, so ["noul"] has 0 of
  // the 1 needed. Control characters in an unknown tag are escaped in the message.
  const Case cases[] = {
      {R"([{"type":"noul","noul":1}])", "invalid type: sequence, expected a map at line 1 column 1"},
      {R"( "x")", "invalid type: string \"x\", expected a map at line 1 column 2"},
      {R"({"match":{"type":"noul","noul":"0.5"}})",
       "invalid type: string \"0.5\", expected a 64-bit float at line 1 column 37"},
      {R"({"match":{"type":"noul","noul":[1]}})", "invalid type: sequence, expected a 64-bit float at line 1 column 35"},
      {R"({"match":{"noul":"x","noul":1,"type":"noul"}})",
       "invalid type: string \"x\", expected a 64-bit float at line 1 column 44"},
      {R"({"match":{"type":"noul","noul":0.1,"noul":0.2}})", "duplicate field `noul` at line 1 column 46"},
      {R"({"match":{"type":"noul","noul":1e400}})", "number out of range at line 1 column 36"},
      {R"({"match":{"noul":-1e400,"type":"noul"}})", "number out of range at line 1 column 23"},
      {R"({"match":["noul",1e400]})", "number out of range at line 1 column 22"},
      {R"({"match":{"type":"noul"}})", "missing field `noul` at line 1 column 24"},
      {R"({"match":{"noul":1}})", "missing field `type` at line 1 column 19"},
      {R"({"match":{"type":"noul","type":"noul","noul":1}})", "duplicate field `type` at line 1 column 25"},
      {R"({"match":{"type":"Noul"}})", "unknown variant `Noul`, expected one of `noul`, `choice`, `score` at line 1 column 18"},
      {R"({"match":{"type":"no\nul\u001b[2J\u009b"}})",
       R"(unknown variant `no\nul\u{1b}[2J\u{9b}`, expected one of `noul`, `choice`, `score` at line 1 column 18)"},
      {R"({"match":{"type":5}})", "invalid type: integer `5`, expected the name of an answer type at line 1 column 18"},
      {R"({"match":"noul"})", "invalid type: string \"noul\", expected an answer tagged by its type at line 1 column 10"},
      {R"({"match":null})", "invalid type: null, expected an answer tagged by its type at line 1 column 10"},
      {R"({"match":[]})", "invalid length 0, expected an answer tagged by its type at line 1 column 11"},
      {R"({"match":["noul"]})", "invalid length 0, expected a noul answer of 1 element at line 1 column 17"},
      {R"({"match":["noul",0.5,0.6]})", "invalid length 2, expected a noul answer of 1 element at line 1 column 25"},
      {R"({"match":["choice","a"]})", "invalid length 1, expected a choice answer of 0 elements at line 1 column 23"},
      {R"({"match":["score",{},[]]})", "invalid length 2, expected a score answer of 0 elements at line 1 column 24"},
      {R"({"match":["noul","x"]})", "invalid type: string \"x\", expected a 64-bit float at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto answers = decode_answers(c.text);
    // ASSERT stops at the first text that decodes, since error() below needs a failed result.
    ASSERT_FALSE(answers) << c.text;
    EXPECT_EQ(answer_error_text({AnswerError::Undecodable{answers.error()}}), "unexpected answer: " + c.expected)
        << c.text;
  }
}

TEST(Answers, NaNIsNoProbability) {
  AnswerMap answers;
  // JSON has no NaN, so the map is built directly to reach the check.
  answers.emplace("match", Answer{Answer::Noul{std::numeric_limits<double>::quiet_NaN()}});
  auto checked = check_answers(kMatch, answers);
  ASSERT_FALSE(checked);
  EXPECT_EQ(answer_error_text(checked.error()), "unexpected answer to `match`: probability NaN is not between 0 and 1");
}

TEST(FindAnswer, LooksNamesUpExactly) {
  auto answers = decode_answers(R"({"match":{"type":"noul","noul":0.25},"m\u00e9":{"type":"choice"},"":{"type":"score"}})");
  ASSERT_TRUE(answers);
  EXPECT_EQ(find_answer(*answers, "match"), (Answer{Answer::Noul{0.25}}));
  EXPECT_EQ(find_answer(*answers, "m\xC3\xA9"), (Answer{Answer::Choice{}}));
  EXPECT_EQ(find_answer(*answers, ""), (Answer{Answer::Score{}}));
  EXPECT_EQ(find_answer(*answers, "Match"), std::nullopt);
  EXPECT_EQ(find_answer(*answers, "match "), std::nullopt);
  // The explicit length keeps the trailing NUL, so the key differs from `match` by one byte and
  // must miss.
  EXPECT_EQ(find_answer(*answers, std::string_view("match\0", 6)), std::nullopt);
}

TEST(AnswerNameHash, DrawsNewKeysForEachMap) {
  AnswerNameHash first;
  AnswerNameHash second;
  EXPECT_EQ(first("match"), first("match"));
  // Each hasher draws its own keys, so one name hashes differently in two maps; this holds unless
  // the two keys happen to agree on `match`.
  EXPECT_NE(first("match"), second("match"));
}

}  // namespace
