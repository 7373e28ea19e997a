#include "cli/settings_options.h"

#include <array>

#include "cli/value_parsers.h"

namespace {

constexpr std::array<SettingsOption, 6> kOptions{{
    {"model", "model", "MODEL", "zenth-latest",
     "Model to ask; pin a version such as zenth-1.13 (OpenRouter) or zenth-1.13.0 (Kestrin)"},
    {"concurrency", "concurrency", "N", "100", "Maximum requests in flight"},
    {"request_timeout", "request-timeout", "DURATION", "10s",
     "Give up on a request after this long, retries included, e.g. 10s or 1m"},
    {"max_cost", "max-cost", "DOLLARS|none", "none",
     "Stop sending requests once this run's reported cost reaches this many US dollars"},
    {"max_tokens", "max-tokens", "COUNT|none", "none",
     "Stop sending requests once this run's reported tokens reach COUNT, e.g. 250k or 5M"},
    {"max_time", "max-time", "DURATION|none", "none",
     "Stop the run once it has taken this long, e.g. 90s, 10m or 1h30m"},
}};

template <typename T>
std::optional<std::string> message_of(const std::expected<T, std::string>& result) {
  if (result) return std::nullopt;
  return result.error();
}

}  // namespace

std::span<const SettingsOption> settings_options() { return kOptions; }

const SettingsOption* find_settings_option(std::string_view long_name) {
  for (const SettingsOption& option : kOptions) {
    if (option.long_name == long_name) return &option;
  }
  return nullptr;
}

std::optional<std::string> check_settings_option(std::string_view long_name, std::string_view value) {
  if (long_name == "model") {
    // The command-line parser's own refusal of an empty value, in its short form.
    if (value.empty()) return std::string("one of the values isn't valid for an argument");
    return std::nullopt;
  }
  if (long_name == "concurrency") return message_of(integer_parser(value));
  if (long_name == "request-timeout") return message_of(duration_parser(value));
  if (long_name == "max-cost") return message_of(cost_or_none_parser(value));
  if (long_name == "max-tokens") return message_of(count_or_none_parser(value));
  if (long_name == "max-time") return message_of(duration_or_none_parser(value));
  return std::string("unexpected argument");
}
