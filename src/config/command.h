// The config command: lists, reads and edits the defaults of filter and map in
// the settings file, and tells where that file is. The settings result the
// program loaded at start is used by list and get only: set and unset read the
// file again, so that a file holding a refused setting can still be repaired.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "config/setting_entry.h"
#include "config/settings.h"

using SettingsResult = std::expected<std::vector<SettingEntry>, ConfigError>;

// The text of `config list`: every key with its effective value as TOML and
// its source, the "#" signs in one column, then where the API key comes from.
std::string config_list_text(const std::vector<SettingEntry>& entries);

// Carries out the command; the result is what goes to standard output (empty
// for set and unset).
std::expected<std::string, ConfigError> config_command_output(const ConfigCommand& command,
                                                              const SettingsResult& settings);

// Carries out the command, writes its output in one piece and reports an
// error on standard error. Returns the exit status: 0 or 2.
int run_config_command(const ConfigCommand& command, const SettingsResult& settings);
