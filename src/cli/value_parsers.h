// The value parsers of the options of filter and map: each turns the typed text
// into a value or refuses it with the message the user sees inside
// "invalid value '{}' for '{}': {}". The settings file judges its values with
// the same parsers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "duration.h"
#include "money.h"
#include "questions.h"

using DurationOrNone = std::optional<Duration>;  // nullopt: no limit
using CountOrNone = std::optional<uint64_t>;
using DollarsOrNone = std::optional<Dollars>;

// --request-timeout: a duration above zero (no "none").
std::expected<Duration, std::string> duration_parser(std::string_view text);
// --max-time: "none" or a duration above zero.
std::expected<DurationOrNone, std::string> duration_or_none_parser(std::string_view text);
// --max-tokens: "none" or a count of at least 1 ("250k", "5M", "1KiB").
std::expected<CountOrNone, std::string> count_or_none_parser(std::string_view text);
std::expected<uint64_t, std::string> parse_count(std::string_view text);
// --max-cost: "none" or an amount above zero.
std::expected<DollarsOrNone, std::string> cost_or_none_parser(std::string_view text);
std::expected<Dollars, std::string> parse_cost_limit(std::string_view text);
// --concurrency: a non-zero unsigned 64-bit decimal integer.
std::expected<uint64_t, std::string> integer_parser(std::string_view text);
// --threshold: a float from 0 to 1 inclusive.
std::expected<double, std::string> threshold_parser(std::string_view text);

// The question sources. Their errors' texts (questions_error_text) are the messages.
std::expected<QuestionSet, QuestionsError> questions_file_parser(std::string_view path);
std::expected<QuestionSet, QuestionsError> inline_questions_parser(std::string_view text);
std::expected<QuestionSet, QuestionsError> filter_question_parser(std::string_view text);
