// The answers of one reply, decoded by question name and checked against the
// run's questions: every question answered, with the kind asked for, and every
// probability between 0 and 1. Only what the program relies on is read; the
// rest of an answer reaches the output through the raw answers text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "json/error.h"
#include "questions.h"

struct Answer {
  struct Noul {
    double noul = 0;  // the probability of yes
    bool operator==(const Noul&) const = default;
  };
  struct Choice {
    bool operator==(const Choice&) const = default;
  };
  struct Score {
    bool operator==(const Score&) const = default;
  };
  std::variant<Noul, Choice, Score> value;
  bool operator==(const Answer&) const = default;

  // Answers and questions share their kinds.
  QuestionKind kind() const { return static_cast<QuestionKind>(value.index()); }
};

// SipHash-1-3 under keys drawn at random for each map, so that a service
// cannot choose names that collide.
class AnswerNameHash {
 public:
  using is_transparent = void;
  AnswerNameHash();
  size_t operator()(std::string_view name) const;

 private:
  uint64_t k0_;
  uint64_t k1_;
};

using AnswerMap = std::unordered_map<std::string, Answer, AnswerNameHash, std::equal_to<>>;

struct AnswerError {
  struct Undecodable {
    JsonError error;
    bool operator==(const Undecodable&) const = default;
  };
  struct Missing {
    std::string name;
    bool operator==(const Missing&) const = default;
  };
  struct WrongType {
    std::string name;
    QuestionKind answer;
    QuestionKind question;
    bool operator==(const WrongType&) const = default;
  };
  struct Probability {
    std::string name;
    double value;
    bool operator==(const Probability&) const = default;
  };
  std::variant<Undecodable, Missing, WrongType, Probability> value;
  bool operator==(const AnswerError&) const = default;
};

// The answers text (a reply's raw "answers" value) by question name; the last
// answer under a name wins.
std::expected<AnswerMap, JsonError> decode_answers(std::string_view text);

// Checks the questions in the set's order; the error of the first that fails.
std::expected<void, AnswerError> check_answers(const QuestionSet& questions, const AnswerMap& answers);

// The answer stored under exactly `name` (byte for byte), or nothing.
std::optional<Answer> find_answer(const AnswerMap& answers, std::string_view name);

std::string answer_error_text(const AnswerError& error);
