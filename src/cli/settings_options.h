// The Settings options (model, concurrency, request-timeout, max-cost,
// max-tokens, max-time) as one table: the command tree builds its options from
// it, and the settings file judges and defaults its values through it, so a
// value in the file is read exactly as the option of the same name reads it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/parser.h"

struct SettingsOption {
  std::string_view id;            // "request_timeout"
  std::string_view long_name;     // "request-timeout"
  std::string_view value_name;    // "DURATION"
  std::string_view default_text;  // "10s"
  std::string_view help;
  ValueParser parser;  // nullptr: any text
  bool non_empty;      // an empty value counts as no value
};

// The six options in the order the command tree adds them.
std::span<const SettingsOption> settings_options();

// The option with this long name, or nullptr.
const SettingsOption* find_settings_option(std::string_view long_name);

// Runs `value` through the parser of the option `long_name` as if typed as
// --long_name=value: nullopt when accepted, else the message of the refusal.
std::optional<std::string> check_settings_option(std::string_view long_name, std::string_view value);
