#include "config/command.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "api_key.h"
#include "messages.h"
#include "cli/command_tree.h"
#include "text.h"

namespace {

std::string source_text(SettingSource source) {
  switch (source) {
    case SettingSource::Default:
      return "default";
    case SettingSource::TopLevel:
      return "config file";
    case SettingSource::OpenRouter:
      return fmt::format("config file [{}]", *setting_scope_text(SettingScope::OpenRouter));
    case SettingSource::Kestrin:
      return fmt::format("config file [{}]", *setting_scope_text(SettingScope::Kestrin));
  }
  return "default";
}

// Where a run with these settings would take its API key from; the key
// itself is dropped unseen.
KeySource api_key_source(const std::vector<SettingEntry>& entries) {
  const Provider provider = active_provider(entries);
  auto found = find_api_key(provider, read_key_variable(provider));
  if (found) return found->source;
  if (const auto* keychain = std::get_if<KeyError::Keychain>(&found.error().value)) {
    return KeySource{KeySource::Unavailable{keychain->message}};
  }
  return KeySource{KeySource::NotSet{}};
}

ConfigError setting_error(SettingError error) { return ConfigError{ConfigError::Setting{std::move(error)}}; }

std::expected<ConfigDocument, ConfigError> load_document() {
  auto path = config_path();
  if (!path) return std::unexpected(path.error());
  return load_config_document(*path);
}

std::expected<std::string, ConfigError> get_value(const std::vector<SettingEntry>& entries, std::string_view key) {
  auto setting = effective_setting(entries, key);
  if (!setting) return std::unexpected(setting_error(setting.error()));
  return setting->value + "\n";
}

// Only the scope the key names is written; the value is checked as the
// option would check it, but the file receives it as a typed TOML value.
std::expected<std::string, ConfigError> set_value(std::string_view key_text, std::string_view value) {
  const SettingKey key = parse_setting_key(key_text);
  if (auto checked = check_setting(key, value); !checked) return std::unexpected(setting_error(checked.error()));
  auto document = load_document();
  if (!document) return std::unexpected(document.error());
  if (auto set = set_setting_value(*document, key, value); !set) return std::unexpected(set.error());
  if (auto saved = save_config_document(*document); !saved) return std::unexpected(saved.error());
  return std::string();
}

// Removing a known key that is not there is a success: the file already says
// what was asked. Nothing is written then.
std::expected<std::string, ConfigError> unset_value(std::string_view key_text) {
  const SettingKey key = parse_setting_key(key_text);
  auto document = load_document();
  if (!document) return std::unexpected(document.error());
  auto removed = unset_setting_value(*document, key);
  if (!removed) return std::unexpected(removed.error());
  if (*removed) {
    if (auto saved = save_config_document(*document); !saved) return std::unexpected(saved.error());
    return std::string();
  }
  if (is_known_key(key)) return std::string();
  return std::unexpected(setting_error(SettingError{SettingError::UnknownKey{std::string(key_text)}}));
}

}  // namespace

std::string config_list_text(const std::vector<SettingEntry>& entries) {
  struct ListLine {
    std::string text;
    SettingSource source;
  };
  std::vector<ListLine> lines;
  size_t width = 0;
  for (const std::string& key : config_keys()) {
    // Every key of the list is known, so there is always a value.
    auto setting = effective_setting(entries, key);
    if (!setting) continue;
    std::string text = fmt::format("{} = {}", key, toml_value_text(toml_value_from_text(setting->value)));
    width = std::max(width, count_chars(text));
    lines.push_back({std::move(text), setting->source});
  }
  std::string out;
  for (const ListLine& line : lines) {
    // Padded by characters, not bytes, so the "#" signs stand in one column.
    out += line.text;
    out.append(width - count_chars(line.text), ' ');
    out += fmt::format("  # {}\n", source_text(line.source));
  }
  out += fmt::format("# API key: {}\n", key_source_text(api_key_source(entries)));
  return out;
}

std::expected<std::string, ConfigError> config_command_output(const ConfigCommand& command,
                                                              const SettingsResult& settings) {
  return std::visit(
      [&](const auto& sub) -> std::expected<std::string, ConfigError> {
        using T = std::decay_t<decltype(sub)>;
        if constexpr (std::is_same_v<T, ConfigCommand::List>) {
          if (!settings) return std::unexpected(settings.error());
          return config_list_text(*settings);
        } else if constexpr (std::is_same_v<T, ConfigCommand::Get>) {
          if (!settings) return std::unexpected(settings.error());
          return get_value(*settings, sub.key);
        } else if constexpr (std::is_same_v<T, ConfigCommand::Set>) {
          return set_value(sub.key, sub.value);
        } else if constexpr (std::is_same_v<T, ConfigCommand::Unset>) {
          return unset_value(sub.key);
        } else {
          auto path = config_path();
          if (!path) return std::unexpected(path.error());
          return display_path(*path) + "\n";
        }
      },
      command.value);
}

int run_config_command(const ConfigCommand& command, const SettingsResult& settings) {
  auto output = config_command_output(command, settings);
  if (output) {
    auto written = write_whole(STDOUT_FILENO, *output);
    // A reader that went away has seen all it wanted: that is no failure.
    if (written || written.error().code == EPIPE) return 0;
    output = std::unexpected(ConfigError{ConfigError::Output{written.error()}});
  }
  print_error(config_error_text(output.error()));
  return 2;
}
