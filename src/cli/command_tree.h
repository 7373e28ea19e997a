// tolvane's command tree: every command, argument, group, default and help
// text the user meets, written in the command-line parser's terms. Each
// builder takes a command and returns it extended, so the settings file can
// reuse the Settings options on a scratch command of their own.
#pragma once

#include <string>
#include <vector>

#include "cli/parser.h"

// The complete top command "tolvane" with filter, map, config and auth.
Command cli_command();
// Adds filter, map, config and auth, in this order.
Command build_command_tree(Command command);
// Adds FILES, --read-files and the Settings options (filter and map).
Command add_run_args(Command command);
// Adds the six Settings options, from model to max-time.
Command add_settings_args(Command command);

// The keys of the settings file, sorted by byte value.
std::vector<std::string> config_keys();
// config_keys joined with ", ".
std::string config_keys_text();
