/*
 * Turns the process arguments into a Cli. The tree comes from cli_command, and when settings
 * entries are given, apply_setting_defaults lays the active provider's values over the option
 * defaults before parse_args runs. read_cli then walks the resulting Matches by subcommand name,
 * and the read_* helpers pull each value out by id into FilterArgs, MapArgs, ConfigCommand or
 * AuthCommand. Help, version and usage errors come back from parsing as a ParseExit. A failed read
 * becomes one too, with status 2. parse_command_line writes the ParseExit's text and exits the
 * process.
 */
#include "cli/parse_command_line.h"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "cli/command_tree.h"
#include "io_error.h"
#include "messages.h"

namespace {

// Texts for a tree and a reading that disagree; a parse of our own tree never
// produces them.
constexpr std::string_view kNoSubcommand = "a subcommand is required but one was not provided";

// Only reached when the reader meets a subcommand name it has no branch for.
std::string unknown_subcommand(std::string_view name) {
  return fmt::format("the subcommand '{}' wasn't recognized", name);
}

// The value stored under id as a T. When get<T> yields nothing, the error names the raw id; for
// example, an empty Matches gives "...not provided: read_files".
template <typename T>
std::expected<T, std::string> take(const Matches& matches, std::string_view id) {
  if (const T* value = matches.get<T>(id)) return *value;
  return std::unexpected(fmt::format("the following required argument was not provided: {}", id));
}

// Used for the two questions sources of map, where an absent one is normal rather than an error.
template <typename T>
std::optional<T> take_optional(const Matches& matches, std::string_view id) {
  if (const T* value = matches.get<T>(id)) return *value;
  return std::nullopt;
}

// provider and base-url never become option defaults. A top-level entry applies unless the active
// section has an entry with the same key. A section entry applies only when it is the active
// scope. Example: with top-level model "top" and section model "sect" in the active scope, only
// "sect" applies, whichever of the two comes first in the file.
bool applies(const SettingEntry& entry, const std::vector<SettingEntry>& entries, SettingScope active) {
  if (entry.key == "provider" || entry.key == "base-url") return false;
  if (entry.scope == SettingScope::TopLevel) {
    // The active provider's section beats the top level, key by key.
    return std::ranges::none_of(entries, [&](const SettingEntry& other) {
      return other.scope == active && other.key == entry.key;
    });
  }
  return entry.scope == active;
}

// Reads in order question, threshold, then the shared args, and returns the first failure.
std::expected<Cli, std::string> read_filter(const Matches& matches) {
  auto question = take<QuestionSet>(matches, "question");
  if (!question) return std::unexpected(question.error());
  auto threshold = take<double>(matches, "threshold");
  if (!threshold) return std::unexpected(threshold.error());
  auto run_args = read_shared_args(matches);
  if (!run_args) return std::unexpected(run_args.error());
  return Cli{FilterArgs{std::move(*question), *threshold, std::move(*run_args)}};
}

std::expected<Cli, std::string> read_map(const Matches& matches) {
  // Both sources are optional here. The parse has already refused both of them together and
  // neither of them, so exactly one is set.
  QuestionsSource source{take_optional<QuestionSet>(matches, "inline"), take_optional<QuestionSet>(matches, "file")};
  auto run_args = read_shared_args(matches);
  if (!run_args) return std::unexpected(run_args.error());
  return Cli{MapArgs{std::move(source), std::move(*run_args)}};
}

std::expected<Cli, std::string> read_config(const Matches& matches) {
  // An empty name means no subcommand was chosen.
  const std::string& name = matches.subcommand_name();
  if (name.empty()) return std::unexpected(std::string(kNoSubcommand));
  // Dereferenced only after the name is known to be non-empty: the parser sets the name and the
  // child Matches together.
  const Matches& sub = *matches.subcommand();
  if (name == "list") return Cli{ConfigCommand{ConfigCommand::List{}}};
  if (name == "path") return Cli{ConfigCommand{ConfigCommand::Path{}}};
  // get, unset and set all need the key, so it is read once before branching on the name.
  auto key = take<std::string>(sub, "key");
  if (!key) return std::unexpected(key.error());
  if (name == "get") return Cli{ConfigCommand{ConfigCommand::Get{std::move(*key)}}};
  if (name == "unset") return Cli{ConfigCommand{ConfigCommand::Unset{std::move(*key)}}};
  if (name == "set") {
    auto value = take<std::string>(sub, "value");
    if (!value) return std::unexpected(value.error());
    return Cli{ConfigCommand{ConfigCommand::Set{std::move(*key), std::move(*value)}}};
  }
  return std::unexpected(unknown_subcommand(name));
}

// Neither auth subcommand carries values, so the child Matches is not read.
std::expected<Cli, std::string> read_auth(const Matches& matches) {
  const std::string& name = matches.subcommand_name();
  if (name.empty()) return std::unexpected(std::string(kNoSubcommand));
  if (name == "set-key") return Cli{AuthCommand::SetKey};
  if (name == "remove-key") return Cli{AuthCommand::RemoveKey};
  return std::unexpected(unknown_subcommand(name));
}

// Dispatches on the top-level subcommand and reads from its child Matches.
std::expected<Cli, std::string> read_cli(const Matches& matches) {
  const std::string& name = matches.subcommand_name();
  if (name.empty()) return std::unexpected(std::string(kNoSubcommand));
  const Matches& sub = *matches.subcommand();
  if (name == "filter") return read_filter(sub);
  if (name == "map") return read_map(sub);
  if (name == "config") return read_config(sub);
  if (name == "auth") return read_auth(sub);
  return std::unexpected(unknown_subcommand(name));
}

// The width to wrap help at on this descriptor: none unless it is a terminal;
// then COLUMNS when it holds a positive count, else the terminal's columns.
std::optional<size_t> help_width(int fd) {
  // Any descriptor that is not a terminal, such as a pipe or a file, gets unwrapped help.
  if (::isatty(fd) != 1) return std::nullopt;
  // COLUMNS must be a whole decimal number above zero. "80" gives 80, while "80x", "0" or an empty
  // value fall through to the terminal query.
  if (const char* columns = std::getenv("COLUMNS")) {
    std::string_view text(columns);
    size_t width = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), width);
    if (error == std::errc() && end == text.data() + text.size() && width > 0) return width;
  }
  struct winsize size {};
  // A column count of 0 is treated as unknown, so the help is not wrapped.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

}  // namespace

// Every active provider other than Kestrin maps to the OpenRouter scope. Only the direct
// subcommands are changed, and only their options whose long name equals a key. Entries are
// applied in file order, so when two applying entries share a key, the later one wins.
Command apply_setting_defaults(Command command, const std::vector<SettingEntry>& entries) {
  SettingScope active = active_provider(entries) == Provider::Kestrin ? SettingScope::Kestrin : SettingScope::OpenRouter;
  for (Command& sub : command.subcommands) {
    for (const SettingEntry& entry : entries) {
      if (!applies(entry, entries, active)) continue;
      // Only the text is set here. The arg's own parser checks it later, in the parser's finish
      // step, and only when the option was not typed; a bad file value therefore surfaces as a
      // value error only then.
      if (Arg* arg = sub.find_long(entry.key)) arg->default_text = entry.value;
    }
  }
  return command;
}

// FILES may be absent, which gives an empty list, and any value that is not a string is skipped.
// The other ids must all be present, which a successful parse ensures through flag defaults of
// false and each option's default_text.
std::expected<RunArgs, std::string> read_shared_args(const Matches& matches) {
  RunArgs run_args;
  if (const std::vector<std::any>* files = matches.values("files")) {
    for (const std::any& file : *files) {
      if (const auto* path = std::any_cast<std::string>(&file)) run_args.files.push_back(*path);
    }
  }
  auto read_files = take<bool>(matches, "read_files");
  if (!read_files) return std::unexpected(read_files.error());
  run_args.read_files = *read_files;

  Settings& settings = run_args.settings;
  auto model = take<std::string>(matches, "model");
  if (!model) return std::unexpected(model.error());
  settings.model = std::move(*model);
  auto concurrency = take<uint64_t>(matches, "concurrency");
  if (!concurrency) return std::unexpected(concurrency.error());
  settings.concurrency = *concurrency;
  auto request_timeout = take<Duration>(matches, "request_timeout");
  if (!request_timeout) return std::unexpected(request_timeout.error());
  settings.request_timeout = *request_timeout;
  auto max_cost = take<DollarsOrNone>(matches, "max_cost");
  if (!max_cost) return std::unexpected(max_cost.error());
  settings.max_cost = *max_cost;
  auto max_tokens = take<CountOrNone>(matches, "max_tokens");
  if (!max_tokens) return std::unexpected(max_tokens.error());
  settings.max_tokens = *max_tokens;
  auto max_time = take<DurationOrNone>(matches, "max_time");
  if (!max_time) return std::unexpected(max_time.error());
  settings.max_time = *max_time;
  return run_args;
}

// A null entries list leaves the built-in defaults in place. A reading failure is reported like a
// usage error: status 2 on stderr, with the text prefixed by "error: ".
std::expected<Cli, ParseExit> parse_cli(const std::vector<SettingEntry>* entries, std::span<const std::string> args,
                                        const HelpWidths& widths) {
  Command tree = cli_command();
  if (entries != nullptr) tree = apply_setting_defaults(std::move(tree), *entries);
  std::expected<Matches, ParseExit> matches = parse_args(tree, args, widths);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::expected<Cli, std::string> cli = read_cli(*matches);
  if (!cli) return std::unexpected(ParseExit{2, ParseExit::Stream::Err, fmt::format("error: {}\n", cli.error())});
  return std::move(*cli);
}

// argv[0] is skipped. The width is worked out separately for each stream, because stdout may be
// piped while stderr is still a terminal.
Cli parse_command_line(const std::vector<SettingEntry>* entries, int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  HelpWidths widths{help_width(STDOUT_FILENO), help_width(STDERR_FILENO)};
  std::expected<Cli, ParseExit> cli = parse_cli(entries, args, widths);
  if (cli) return std::move(*cli);
  const ParseExit& exit = cli.error();
  // Usage errors go to stderr and exit with their own status.
  if (exit.stream == ParseExit::Stream::Err) {
    // Nobody is left to tell of a usage error that cannot be written.
    (void)write_whole(STDERR_FILENO, exit.text);
    std::exit(exit.status);
  }
  // Help and version are what was asked for: output that is lost is a
  // failure, unless its reader went away having seen all it wanted.
  if (auto written = write_whole(STDOUT_FILENO, exit.text); !written && written.error().code != EPIPE) {
    print_error(output_error_text(written.error()));
    std::exit(2);
  }
  // Help and version carry status 0.
  std::exit(exit.status);
}
