// From the process arguments to Cli: builds the command tree, lays the
// settings file's values over the option defaults, parses, and reads the
// parsed values back.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/parser.h"
#include "config/setting_entry.h"

// Parses argv (argv[0] is not used). Help, version and usage errors are
// printed and end the process: status 0 for help and version, 2 otherwise.
// `entries` is null when the settings file could not be used.
Cli parse_command_line(const std::vector<SettingEntry>* entries, int argc, char** argv);

// parse_command_line without the printing and the exit: the arguments after
// the program's path; help is wrapped at `widths`.
std::expected<Cli, ParseExit> parse_cli(const std::vector<SettingEntry>* entries, std::span<const std::string> args,
                                        const HelpWidths& widths = {});

// The settings file's values of the active provider become the defaults of
// the options of the same long name in filter and map.
Command apply_setting_defaults(Command command, const std::vector<SettingEntry>& entries);

// The RunArgs of a parsed filter or map, or the reading error's text.
std::expected<RunArgs, std::string> read_shared_args(const Matches& matches);
