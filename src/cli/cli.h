// The parsed command line, as the rest of the program receives it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/value_parsers.h"
#include "duration.h"
#include "questions.h"

// The options shared by filter and map whose defaults the settings file sets.
struct Settings {
  std::string model;
  uint64_t concurrency = 100;
  Duration request_timeout{10, 0};
  DollarsOrNone max_cost;
  CountOrNone max_tokens;
  DurationOrNone max_time;
};

struct RunArgs {
  std::vector<std::string> files;  // byte for byte as typed; empty or "-" is standard input
  bool read_files = false;
  Settings settings;
};

struct FilterArgs {
  QuestionSet question;  // one noul question named "match"
  double threshold = 0.5;
  RunArgs run_args;
};

struct QuestionsSource {
  std::optional<QuestionSet> inline_set;  // -q/--questions
  std::optional<QuestionSet> file;        // -f/--questions-file
};

struct MapArgs {
  QuestionsSource source;
  RunArgs run_args;
};

struct ConfigCommand {
  struct List {};
  struct Get {
    std::string key;
  };
  struct Set {
    std::string key;
    std::string value;
  };
  struct Unset {
    std::string key;
  };
  struct Path {};
  std::variant<List, Get, Set, Unset, Path> value;
};

enum class AuthCommand : uint8_t { SetKey, RemoveKey };

struct Cli {
  std::variant<FilterArgs, MapArgs, ConfigCommand, AuthCommand> command;
};
