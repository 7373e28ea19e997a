// The settings file: where it lives, how it is read into validated entries,
// how one value is judged, what a key's effective value is, and how the file
// is edited and written back. Its errors and their texts live here too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/setting_entry.h"
#include "config/toml_edit.h"
#include "io_error.h"

// "openrouter" or "kestrin"; the top level has no text.
std::optional<std::string_view> setting_scope_text(SettingScope scope);
std::optional<std::string> section_name(SettingScope scope);

// A key as the user typed it, split into section and key.
struct SettingKey {
  std::string key;
  SettingScope scope = SettingScope::TopLevel;
  bool operator==(const SettingKey&) const = default;
};

// "model" at the top level, "kestrin.max-cost" in a section.
std::string display_key(const SettingKey& key);

// Where an effective value comes from: a scope of the file, or the default.
enum class SettingSource : uint8_t { OpenRouter = 0, Kestrin = 1, TopLevel = 2, Default = 255 };

struct SettingError {
  struct UnknownKey {
    std::string key;
    bool operator==(const UnknownKey&) const = default;
  };
  struct NotSingleValue {
    std::string key;  // display key
    bool operator==(const NotSingleValue&) const = default;
  };
  struct NotASection {
    std::string section;
    bool operator==(const NotASection&) const = default;
  };
  struct InvalidValue {
    std::string key;  // display key
    std::string value;  // as written
    std::string message;
    bool operator==(const InvalidValue&) const = default;
  };
  // The value could not be judged: what judges it (libcurl's URL parser) is missing.
  struct Unchecked {
    std::string key;  // display key
    std::string value;  // as written
    std::string reason;
    bool operator==(const Unchecked&) const = default;
  };
  std::variant<UnknownKey, NotSingleValue, NotASection, InvalidValue, Unchecked> value;
  bool operator==(const SettingError&) const = default;
};

std::string setting_error_text(const SettingError& error);

struct ConfigError {
  struct NoConfigDir {
    bool operator==(const NoConfigDir&) const = default;
  };
  struct Io {
    std::string path;
    IoError error;
  };
  struct Parse {
    std::string path;
    TomlParseError error;
    bool operator==(const Parse&) const = default;
  };
  struct InFile {
    std::string path;
    SettingError error;
    bool operator==(const InFile&) const = default;
  };
  struct Setting {
    SettingError error;
    bool operator==(const Setting&) const = default;
  };
  struct Output {
    IoError error;
  };
  std::variant<NoConfigDir, Io, Parse, InFile, Setting, Output> value;
};

// Paths are bytes; their display replaces what is not UTF-8.
std::string display_path(std::string_view path);

// The text shown behind "error: ".
std::string config_error_text(const ConfigError& error);

// The parsed settings file and the path it was read from. One read as
// missing is saved only where no file stands by then: a file another program
// put there meanwhile is not replaced by one that holds only this edit.
struct ConfigDocument {
  std::string path;
  TomlDocument document;
  bool missing = false;
};

// TOLVANE_CONFIG, else $XDG_CONFIG_HOME/tolvane/config.toml (absolute only),
// else ~/.config/tolvane/config.toml.
std::expected<std::string, ConfigError> config_path();

// A missing file reads as an empty document.
std::expected<ConfigDocument, ConfigError> load_config_document(std::string_view path);

// The document's settings in file order; the first refusal is the result.
std::expected<std::vector<SettingEntry>, ConfigError> config_walk(const ConfigDocument& document);

// config_path, load_config_document and config_walk: what the program holds
// from its start.
std::expected<std::vector<SettingEntry>, ConfigError> load_settings();

// One item of the file as a validated entry.
std::expected<SettingEntry, SettingError> setting_entry_from_item(SettingScope scope, std::string_view key,
                                                                  const toml::node& item);

// Judges a value as the setting `key` would receive it.
std::expected<void, SettingError> check_setting(const SettingKey& key, std::string_view value);

// One of the keys, and not provider inside a section.
bool is_known_key(const SettingKey& key);

// "kestrin.model" is model in the Kestrin section; any other text is a
// top-level key as it stands.
SettingKey parse_setting_key(std::string_view text);

struct EffectiveSetting {
  std::string value;
  SettingSource source = SettingSource::Default;
  bool operator==(const EffectiveSetting&) const = default;
};

// The value a run would use for the key: the provider's section, then the top
// level, then the built-in default.
std::expected<EffectiveSetting, SettingError> effective_setting(const std::vector<SettingEntry>& entries,
                                                                std::string_view key);

// The built-in default of one of the Settings options.
std::optional<std::string> default_setting_value(std::string_view key);

// An integer if the text is one within 64 bits, else a float if it reads as
// one whose shortest digits are the same number, else the text as a string:
// what the file receives reads back as what was typed.
TomlValue toml_value_from_text(std::string_view text);

// Puts the value (as toml_value_from_text makes it) under the key in its
// scope, adding the section when it is missing. The value is not judged here.
// NotASection when the section name holds something other than a table; Parse
// (with the edited text's error) when the edit would not read back.
std::expected<void, ConfigError> set_setting_value(ConfigDocument& document, const SettingKey& key,
                                                   std::string_view value);

// Removes the key from its scope, and a section left empty with it. False
// when there was nothing to remove; Parse when the rest would not read back.
std::expected<bool, ConfigError> unset_setting_value(ConfigDocument& document, const SettingKey& key);

// Writes the document to its path, creating the missing directories. The old
// file stays whole when the write fails (see replace_file). A document read as
// missing that now finds a file there fails with EEXIST and leaves it be.
std::expected<void, ConfigError> save_config_document(const ConfigDocument& document);
