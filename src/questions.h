// Question sets: the JSON object of named, typed questions (noul, choice,
// score) that every request of a run carries unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "record.h"

enum class QuestionKind : uint8_t { Noul = 0, Choice = 1, Score = 2 };

std::string_view question_kind_name(QuestionKind kind);  // "noul", "choice", "score"

struct QuestionSet {
  std::vector<std::pair<std::string, QuestionKind>> questions;  // input order
  std::string json;  // the set's text without surrounding white space, byte for byte
  bool operator==(const QuestionSet&) const = default;
};

// What is wrong with one question.
struct QuestionProblem {
  struct Shape {
    JsonError error;  // always without position
    bool operator==(const Shape&) const = default;
  };
  struct NoInstructions {
    bool operator==(const NoInstructions&) const = default;
  };
  struct NoulCriteria {
    bool operator==(const NoulCriteria&) const = default;
  };
  struct ChoiceCriteria {
    bool operator==(const ChoiceCriteria&) const = default;
  };
  struct ScoreCriteria {
    bool operator==(const ScoreCriteria&) const = default;
  };
  std::variant<Shape, NoInstructions, NoulCriteria, ChoiceCriteria, ScoreCriteria> value;
  bool operator==(const QuestionProblem&) const = default;
};

// Why a question set was refused.
struct QuestionsError {
  struct Question {
    std::string name;
    QuestionProblem problem;
    bool operator==(const Question&) const = default;
  };
  struct Unreadable {
    RecordFailure failure;  // always RecordFailure::Unreadable
    bool operator==(const Unreadable&) const = default;
  };
  struct NotJson {
    JsonError error;
    bool operator==(const NotJson&) const = default;
  };
  struct NotAnObject {
    bool operator==(const NotAnObject&) const = default;
  };
  struct NoQuestions {
    bool operator==(const NoQuestions&) const = default;
  };
  struct Duplicate {
    std::string name;
    bool operator==(const Duplicate&) const = default;
  };
  struct EmptyQuestion {
    bool operator==(const EmptyQuestion&) const = default;
  };
  std::variant<Question, Unreadable, NotJson, NotAnObject, NoQuestions, Duplicate, EmptyQuestion> value;
  bool operator==(const QuestionsError&) const = default;
};

// Validates a complete question set (already UTF-8). Pure.
std::expected<QuestionSet, QuestionsError> parse_question_set(std::string_view text);

std::string questions_error_text(const QuestionsError& error);
std::string question_problem_text(const QuestionProblem& problem);
std::string questions_error_debug(const QuestionsError& error);
std::string question_problem_debug(const QuestionProblem& problem);
