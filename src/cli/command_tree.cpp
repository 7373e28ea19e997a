/*
 * Builds the declarative command tree of the tolvane CLI: a root command whose subcommands are
 * filter, map, config and auth, each described as a Command value holding its help texts, its Arg
 * entries and its ArgGroup entries. The group ids repeat the struct names of cli.h (Cli,
 * FilterArgs, MapArgs, QuestionsSource, RunArgs, Settings, Get, Set, Unset), and each group's
 * members are arg ids declared on the same command. filter and map both finish through
 * add_run_args, which appends the file arguments and then, through add_settings_args, one option
 * per entry of settings_options(). config_keys builds a throwaway command with add_settings_args,
 * so the config key list follows the same option table as the real options.
 */
#include "cli/command_tree.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "cli/settings_options.h"
#include "cli/value_parsers.h"
#include "provider.h"
#include "questions.h"

namespace {

// The question sources refuse with a QuestionsError; its text is the message.
template <auto parse>
std::expected<std::any, std::string> question_parser(std::string_view text) {
  // parse is the parser function given as the template argument, and it returns an expected that
  // carries a QuestionsError on failure; wrapping every success in std::any gives all question
  // parsers one common signature.
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(questions_error_text(parsed.error()));
  return std::any(std::move(*parsed));
}

// Appended to the long_about of both filter and map, so a change here alters both help pages.
constexpr std::string_view kRunSummaryLine =
    "With --read-files, each line is a file path and the file's path and content are judged. "
    "A one-line summary goes to standard error.";

// Shared exit code 3 line, placed after each command's own exit codes and before its examples.
constexpr std::string_view kResumeLine =
    "  3  a limit stopped the run early; standard error names the line to resume from";

Command filter_command() {
  const std::string about = "Keep the records for which the answer to a yes/no question is yes";
  const std::string examples =
      "Examples:\n"
      "  git ls-files | tolvane filter \"Does this file parse command line arguments?\" --read-files\n"
      "  tolvane filter \"Is this line an error worth a closer look?\" app.log | head -20";
  // Short help shows only the examples in after_help, while long help uses after_long_help, which
  // puts the exit status list before the same examples.
  Command filter{
      .name = "filter",
      .about = about,
      .long_about = fmt::format("{}\n\nLike grep, but the match is a question: prints the lines answered yes, "
                                "unchanged and in input order. {}",
                                about, kRunSummaryLine),
      .after_help = examples,
      .after_long_help = fmt::format("Exit status:\n"
                                     "  0  at least one record was kept\n"
                                     "  1  no record was kept\n"
                                     "  2  a record failed, or an error stopped the run\n"
                                     "{}\n\n{}",
                                     kResumeLine, examples),
  };
  // Declares the FilterArgs group with no members listed, unlike the config subcommands' groups.
  filter.groups.push_back({.id = "FilterArgs"});
  filter.args.push_back({.id = "question",
                         .kind = ArgKind::Positional,
                         .value_name = "QUESTION",
                         .required = true,
                         .parser = question_parser<filter_question_parser>,
                         .help = "The yes/no question asked about every record"});
  // fmt::format("{}", 0.5) yields "0.5", which restates FilterArgs::threshold's default of 0.5 in
  // cli.h; the two literals must be changed together.
  filter.args.push_back({.id = "threshold",
                         .long_name = "threshold",
                         .value_name = "P",
                         .default_text = fmt::format("{}", 0.5),
                         .parser = value_parser<threshold_parser>,
                         .help = "Keep a record when the probability of yes is at least this (0 to 1)"});
  // The run arguments and settings options are appended after question and threshold, so they come
  // later in the args list.
  return add_run_args(std::move(filter));
}

Command map_command() {
  const std::string about = "Ask several typed questions about every record and print the answers as JSON lines";
  const std::string examples =
      "Examples:\n"
      "  tolvane map -f triage.json failures.log | jq -r 'select(.answers.kind.choice == \"flaky\") | .record'\n"
      "  tolvane map -q '{\"error\": {\"type\": \"noul\", \"instructions\": \"Is this line an error?\"}}' app.log";
  // Inside the format strings the JSON braces are doubled ({{ and }}) because fmt treats single
  // braces as fields; only the last two {} receive kResumeLine and examples.
  Command map{
      .name = "map",
      .about = about,
      .long_about = fmt::format("{}\n\nEach record is sent once with all the questions. Prints one JSON line per "
                                "record, in input order, as soon as it is answered: pipe it through jq to select "
                                "and project. {}",
                                about, kRunSummaryLine),
      .after_help = examples,
      .after_long_help = fmt::format(
          "Questions (-q or -f): a JSON object of named questions in Kestrin's Mardel format, e.g.\n"
          "  {{\"relevant\": {{\"type\": \"noul\", \"instructions\": \"Worth a closer look?\"}},\n"
          "   \"kind\": {{\"type\": \"choice\", \"instructions\": \"What kind?\", \"criteria\": {{\"flaky\": "
          "\"timing\", \"real\": \"bug\"}}}},\n"
          "   \"severity\": {{\"type\": \"score\", \"instructions\": \"How severe?\", \"criteria\": [\"low\", "
          "\"medium\", \"high\"]}}}}\n"
          "A noul is yes/no, a choice picks one of 1-255 options, a score rates on 2-10 levels (low to high).\n"
          "\n"
          "Output, one JSON line per record: {{\"record\": \"<line>\", \"answers\": {{\"<name>\": {{...}}, ...}}}}\n"
          "or {{\"record\": \"<line>\", \"outcome\": \"skipped\" | \"failed\", \"reason\": \"<why>\"}}\n"
          "\n"
          "Exit status:\n"
          "  0  no record failed\n"
          "  2  a record failed, or an error stopped the run\n"
          "{}\n\n{}",
          kResumeLine, examples),
  };
  map.groups.push_back({.id = "MapArgs"});
  // Exactly one source of questions.
  map.groups.push_back({.id = "QuestionsSource", .members = {"inline", "file"}, .required = true, .multiple = false});
  map.args.push_back({.id = "inline",
                      .short_name = 'q',
                      .long_name = "questions",
                      .value_name = "JSON",
                      .parser = question_parser<inline_questions_parser>,
                      .help = "The questions as JSON (format below)"});
  // Only the parser differs from the inline source: questions_file_parser receives the FILE value,
  // while inline_questions_parser receives the JSON text itself.
  map.args.push_back({.id = "file",
                      .short_name = 'f',
                      .long_name = "questions-file",
                      .value_name = "FILE",
                      .parser = question_parser<questions_file_parser>,
                      .help = "Read the questions from this JSON file (format below)"});
  return add_run_args(std::move(map));
}

// Builds the required KEY positional shared by get, set and unset, with only its help text
// varying.
Arg key_arg(std::string help) {
  return {.id = "key", .kind = ArgKind::Positional, .value_name = "KEY", .required = true, .help = std::move(help)};
}

Command config_command() {
  const std::string about = "Show or change the defaults for filter and map in the user config file";
  Command config{
      .name = "config",
      .about = about,
      .long_about = fmt::format(
          "{}\n"
          "\n"
          "Each option of filter and map that has a default is a key of the same name, such as max-cost.\n"
          "provider is the service answering: openrouter (default) or kestrin, Kestrin's own API.\n"
          "base-url is the service's address (default {}, or\n"
          "{} with provider kestrin). An option on the command line beats the file,\n"
          "and the file beats the built-in default.\n"
          "\n"
          "A key prefixed with a provider applies only while that provider is in use and beats the same key\n"
          "without prefix, e.g. tolvane config set openrouter.max-cost 0.5 or kestrin.model zenth-1.13.0.\n"
          "The file keeps them in an [openrouter] or a [kestrin] section.\n"
          "\n"
          "The file is config.toml in the user config directory: %APPDATA%\\tolvane on Windows,\n"
          "$XDG_CONFIG_HOME/tolvane or ~/.config/tolvane elsewhere. TOLVANE_CONFIG names another file.",
          about, provider_base_address(Provider::OpenRouter), provider_base_address(Provider::Kestrin)),
      .subcommand_required = true,
      .help_when_no_args = true,
  };
  // Computed once here and reused as the KEY help for both get and set, so their help lists every
  // accepted key.
  const std::string keys = config_keys_text();

  Command list{.name = "list", .about = "Print every setting with its value and where it comes from, as TOML"};
  Command get{.name = "get", .about = "Print the value of one setting"};
  // Group ids Get, Set and Unset match the alternatives of ConfigCommand's variant, and each
  // group's members are the positional ids of that subcommand.
  get.groups.push_back({.id = "Get", .members = {"key"}});
  get.args.push_back(key_arg(keys));
  Command set{.name = "set", .about = "Store a setting in the config file, checked like the option"};
  set.groups.push_back({.id = "Set", .members = {"key", "value"}});
  set.args.push_back(key_arg(keys));
  set.args.push_back({.id = "value",
                      .kind = ArgKind::Positional,
                      .value_name = "VALUE",
                      .required = true,
                      .help = "The value, written as for the option, e.g. 20s or none"});
  Command unset{.name = "unset", .about = "Remove a setting from the config file, so its default applies again"};
  unset.groups.push_back({.id = "Unset", .members = {"key"}});
  // unset's KEY help states that a misspelled key can be removed as well, instead of listing the
  // known keys.
  unset.args.push_back(key_arg("The key to remove; a misspelled key can be removed too"));
  Command path{.name = "path", .about = "Print the path of the config file, whether or not it exists"};

  // The subcommands appear in the same order as the alternatives of ConfigCommand's variant: List,
  // Get, Set, Unset, Path.
  config.subcommands = {std::move(list), std::move(get), std::move(set), std::move(unset), std::move(path)};
  return config;
}

Command auth_command() {
  const std::string set_key_about =
      "Read the API key from standard input and store it in the keychain, replacing a stored key";
  Command set_key{
      .name = "set-key",
      .about = set_key_about,
      .long_about = set_key_about +
                    "\n\nOn a terminal it asks for the key and hides the typing; a piped key is read without asking.",
      .after_help = "Example:\n  echo \"$OPENROUTER_API_KEY\" | tolvane auth set-key",
  };
  Command remove_key{.name = "remove-key", .about = "Remove the stored API key from the keychain"};
  // auth takes no arguments of its own and requires one of its two subcommands, matching the two
  // values of AuthCommand.
  return Command{
      .name = "auth",
      .about = "Store or remove the API key in the system keychain",
      .long_about =
          "Store or remove the API key of the configured provider in the system keychain\n"
          "\n"
          "Each provider has its own key. filter and map take it from OPENROUTER_API_KEY (provider\n"
          "openrouter) or KESTRIN_API_KEY (provider kestrin) when that is set, otherwise from the keychain:\n"
          "Credential Manager on Windows, the login keychain on macOS, the Secret Service on Linux.\n"
          "\n"
          "Examples:\n"
          "  tolvane auth set-key\n"
          "  echo \"$OPENROUTER_API_KEY\" | tolvane auth set-key\n"
          "  tolvane config set provider kestrin && echo \"$KESTRIN_API_KEY\" | tolvane auth set-key",
      .subcommand_required = true,
      .help_when_no_args = true,
      .subcommands = {std::move(set_key), std::move(remove_key)},
  };
}

}  // namespace

Command cli_command() {
  Command command{.name = "tolvane"};
  command.groups.push_back({.id = "Cli"});
  // build_command_tree takes the command by value and returns it with the four subcommands
  // appended, so the result replaces the original, keeping the Cli group added above.
  command = build_command_tree(std::move(command));
  command.subcommand_required = true;
  command.help_when_no_args = true;
  command.about = "A Unix pipe for typed decisions: stream records in, get calibrated decisions out";
  command.version = "0.2.1";
  return command;
}

Command build_command_tree(Command command) {
  command.subcommands.push_back(filter_command());
  command.subcommands.push_back(map_command());
  command.subcommands.push_back(config_command());
  command.subcommands.push_back(auth_command());
  return command;
}

// Appends the RunArgs group, the FILES positional and the --read-files flag, then the Settings
// options, so every command built through here ends with the settings args.
Command add_run_args(Command command) {
  command.groups.push_back({.id = "RunArgs"});
  // Paths are kept byte for byte: a file name need not be UTF-8.
  command.args.push_back({.id = "files",
                          .kind = ArgKind::Positional,
                          .value_name = "FILES",
                          .many = true,
                          .raw_bytes = true,
                          .help = "Files to read records from, in order; none or - reads standard input"});
  command.args.push_back({.id = "read_files",
                          .kind = ArgKind::Flag,
                          .long_name = "read-files",
                          .help = "Treat each record as a file path: judge the file's path and content"});
  // Settings options come last, after files and read_files, and carry their own group.
  return add_settings_args(std::move(command));
}

// Each SettingsOption becomes one long option whose id, name, value name, default and help are
// copied into owned strings, while its parser and non_empty flag pass through unchanged.
Command add_settings_args(Command command) {
  ArgGroup group{.id = "Settings"};
  // The group's members follow the table's order, one id per option, and that order is also the
  // order of the args.
  for (const SettingsOption& option : settings_options()) {
    group.members.emplace_back(option.id);
    command.args.push_back({.id = std::string(option.id),
                            .long_name = std::string(option.long_name),
                            .value_name = std::string(option.value_name),
                            .default_text = std::string(option.default_text),
                            .parser = option.parser,
                            .non_empty = option.non_empty,
                            .help = std::string(option.help)});
  }
  command.groups.push_back(std::move(group));
  return command;
}

// Keys are each settings option's long name plus base-url and provider, which are config keys
// without a matching option here; sorting gives a stable order, e.g. max-cost, model, base-url and
// provider become base-url, max-cost, model, provider.
std::vector<std::string> config_keys() {
  // The scratch command exists only so its args can be read back; nothing else of it is used.
  Command scratch = add_settings_args(Command{.name = "settings"});
  std::vector<std::string> keys;
  for (const Arg& arg : scratch.args) keys.push_back(arg.long_name);
  keys.emplace_back("base-url");
  keys.emplace_back("provider");
  std::ranges::sort(keys);
  return keys;
}

// Joins the sorted keys with a comma and a space, e.g. "base-url, max-cost, model, provider".
std::string config_keys_text() { return fmt::format("{}", fmt::join(config_keys(), ", ")); }
