/*
 * Holds the six settings options as one static table and looks them up by exact long name.
 * check_settings_option applies the named option's emptiness rule and then its parser. It keeps
 * only whether the value was accepted and the refusal message; the parsed value is thrown away.
 */
#include "cli/settings_options.h"

#include <array>

#include "cli/value_parsers.h"

namespace {

// Each entry's fields are, in order: id, long name, value name, default text, help, parser and
// non_empty. Only model has no parser, and only model is non_empty.
constexpr std::array<SettingsOption, 6> kOptions{{
    {"model", "model", "MODEL", "zenth-latest",
     "Model to ask; pin a version such as zenth-1.13 (OpenRouter) or zenth-1.13.0 (Kestrin)", nullptr, true},
    {"concurrency", "concurrency", "N", "100", "Maximum requests in flight", value_parser<integer_parser>, false},
    {"request_timeout", "request-timeout", "DURATION", "10s",
     "Give up on a request after this long, retries included, e.g. 10s or 1m", value_parser<duration_parser>,
     false},
    {"max_cost", "max-cost", "DOLLARS|none", "none",
     "Stop sending requests once this run's reported cost reaches this many US dollars",
     value_parser<cost_or_none_parser>, false},
    {"max_tokens", "max-tokens", "COUNT|none", "none",
     "Stop sending requests once this run's reported tokens reach COUNT, e.g. 250k or 5M",
     value_parser<count_or_none_parser>, false},
    {"max_time", "max-time", "DURATION|none", "none",
     "Stop the run once it has taken this long, e.g. 90s, 10m or 1h30m", value_parser<duration_or_none_parser>,
     false},
}};

}  // namespace

// A view over the static array, so it stays valid for the whole run.
std::span<const SettingsOption> settings_options() { return kOptions; }

const SettingsOption* find_settings_option(std::string_view long_name) {
  for (const SettingsOption& option : kOptions) {
    // The match is on the hyphenated long name, so an id such as "request_timeout" finds nothing.
    if (option.long_name == long_name) return &option;
  }
  return nullptr;
}

std::optional<std::string> check_settings_option(std::string_view long_name, std::string_view value) {
  const SettingsOption* option = find_settings_option(long_name);
  if (option == nullptr) return std::string("unexpected argument");
  // The command-line parser's own refusal of an empty value, in its short form.
  if (option->non_empty && value.empty()) return std::string("one of the values isn't valid for an argument");
  // With no parser, any value that got past the emptiness check is accepted: for model, "" is
  // refused and "x" is accepted.
  if (option->parser == nullptr) return std::nullopt;
  // The parsed value is dropped; only success or the error text matters here.
  std::expected<std::any, std::string> parsed = option->parser(value);
  if (parsed) return std::nullopt;
  return parsed.error();
}
