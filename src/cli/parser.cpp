/*
 * A small command-line parser. ArgsParser walks the argument list against a Command tree of args,
 * groups and subcommands, filling one Matches per command; the chosen subcommand's Matches hangs
 * under its parent's. Each outcome that ends the program (help, version or an error) is returned
 * as a ParseExit with status, stream and full text, so parse_args yields either Matches or that
 * exit. Help is built from the same tree: a usage line, then Arguments, Options and Commands
 * sections, wrapped at the width of the stream it goes to. Once a command's words are used up,
 * finish checks exclusive groups and required args, then stores false for absent flags and
 * default_text for untouched args.
 */
#include "cli/parser.h"

#include <fmt/format.h>

#include <algorithm>

#include "cli/text_wrap.h"
#include "text.h"

namespace {

using Chain = std::vector<const Command*>;

// Ends every usage and value error.
constexpr std::string_view kMoreInformation = "\nFor more information, try '--help'.\n";
// The -h row uses this text when the command's --help shows more than -h does.
constexpr std::string_view kSeeMoreHelp = "Print help (see more with '--help')";
// Wrapped usage continues under the text after "Usage: ".
constexpr size_t kUsageIndent = 7;

// Delegates to scan_utf8 and keeps only its validity result.
bool is_utf8(std::string_view text) { return scan_utf8(text).valid; }

// The length of the UTF-8 sequence that starts with this byte (1 for ASCII).
size_t sequence_length(char lead) {
  // Continuation bytes (0x80–0xBF) count as length 1. The word has already passed the UTF-8 check,
  // so a lead byte of 0xC3 quotes two whole bytes.
  auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

// A lone "-" is not an option, so it can serve as a value or a positional, as the file name "-"
// does.
bool looks_like_option(std::string_view text) { return text.size() > 1 && text.front() == '-'; }

std::string positional_display(const Arg& arg) {
  // A required QUESTION shows as "<QUESTION>", and an optional FILES that takes many values shows
  // as "[FILES]...".
  std::string shown = arg.required ? fmt::format("<{}>", arg.value_name) : fmt::format("[{}]", arg.value_name);
  if (arg.many) shown += "...";
  return shown;
}

// The argument as messages name it: "--max-time <DURATION|none>", "<QUESTION>".
std::string arg_display(const Arg& arg) {
  if (arg.kind == ArgKind::Positional) return positional_display(arg);
  // The long name wins when there is one. Flags get no value part, for example "--read-files".
  std::string shown = arg.long_name.empty() ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
  if (arg.kind == ArgKind::Option) shown += fmt::format(" <{}>", arg.value_name);
  return shown;
}

// Linear search by id, returning the first arg with that id.
const Arg* find_arg(const Command& command, std::string_view id) {
  for (const Arg& arg : command.args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// A member of a required group is shown in the group's own part of the usage line, so it does not
// count toward [OPTIONS].
bool in_required_group(const Command& command, const Arg& arg) {
  return std::ranges::any_of(command.groups, [&](const ArgGroup& group) {
    return group.required && std::ranges::find(group.members, arg.id) != group.members.end();
  });
}

// Members are joined with '|'. The map group reads "<--questions <JSON>|--questions-file <FILE>>";
// a member id with no arg is left out.
std::string group_display(const Command& command, const ArgGroup& group) {
  std::string shown = "<";
  for (const std::string& member : group.members) {
    if (shown.size() > 1) shown += '|';
    if (const Arg* arg = find_arg(command, member)) shown += arg_display(*arg);
  }
  return shown + ">";
}

// The order is: the chain of names, [OPTIONS] when any optional option exists, required options,
// required groups, positionals, then <COMMAND> or [COMMAND]. -h and --help are not args, so a
// command with no args, such as "tolvane auth set-key", gets no [OPTIONS].
std::string usage_line(const Chain& chain) {
  const Command& command = *chain.back();
  std::string line;
  for (const Command* step : chain) {
    if (!line.empty()) line += ' ';
    line += step->name;
  }
  bool optional_options = std::ranges::any_of(command.args, [&](const Arg& arg) {
    return arg.kind != ArgKind::Positional && !arg.required && !in_required_group(command, arg);
  });
  if (optional_options) line += " [OPTIONS]";
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::Positional && arg.required) line += " " + arg_display(arg);
  }
  for (const ArgGroup& group : command.groups) {
    if (group.required && !group.members.empty()) line += " " + group_display(command, group);
  }
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::Positional) line += " " + positional_display(arg);
  }
  if (!command.subcommands.empty()) line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

using Row = std::pair<std::string, std::string>;

// Below this many columns for the help texts, a section puts each help text on
// the lines under its names instead of beside them.
constexpr size_t kNarrowestHelp = 20;
constexpr size_t kNextLineIndent = 10;

// Two columns: the names, then the help texts aligned two spaces after the
// longest name of the section; wrapped help texts continue under that column.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows,
                    std::optional<size_t> width) {
  size_t names = 0;
  for (const Row& row : rows) names = std::max(names, row.first.size());
  // Two spaces of indent, the widest name, then a two-space gap. For a widest name of 28, the
  // column is 32; with width 50, 32 + 20 = 52 > 50, so the section switches to help under the
  // names.
  size_t column = 2 + names + 2;
  bool next_line = width && *width < column + kNarrowestHelp;
  out += fmt::format("\n{}:\n", title);
  for (const auto& [left, right] : rows) {
    // A row with no help text prints its name alone.
    if (right.empty()) {
      out += fmt::format("  {}\n", left);
    } else if (next_line) {
      out += fmt::format("  {}\n", left);
      // Wrapped lines continue at the same ten-space indent.
      append_wrapped_line(out, std::string(kNextLineIndent, ' ') + right, kNextLineIndent, width);
    } else {
      // The name is padded to the widest name, so every help text starts at column.
      append_wrapped_line(out, fmt::format("  {:<{}}  {}", left, names, right), column, width);
    }
  }
}

std::string arg_help(const Arg& arg) {
  // For example, "Stop the run ... [default: 90s]", or just the mark when the help text is empty.
  if (!arg.default_text) return arg.help;
  std::string mark = fmt::format("[default: {}]", *arg.default_text);
  return arg.help.empty() ? mark : arg.help + " " + mark;
}

std::string option_names(const Arg& arg) {
  std::string left;
  if (arg.long_name.empty()) {
    left = fmt::format("-{}", arg.short_name);
  } else {
    // Options without a short name get four spaces, so their "--" lines up with the "--" of the
    // "-x, --" rows.
    left = arg.short_name != 0 ? fmt::format("-{}, --{}", arg.short_name, arg.long_name)
                               : fmt::format("    --{}", arg.long_name);
  }
  if (arg.kind == ArgKind::Option) left += fmt::format(" <{}>", arg.value_name);
  return left;
}

// Whether --help shows more than -h, which -h then points out.
bool long_help_says_more(const Command& command) {
  // True when the long about or the long after-help exists and differs from its short form.
  return (!command.long_about.empty() && command.long_about != command.about) ||
         (!command.after_long_help.empty() && command.after_long_help != command.after_help);
}

std::string help_text(const Chain& chain, bool long_help, std::optional<size_t> width) {
  const Command& command = *chain.back();
  std::string out;
  // Long help uses long_about when one is set, and about otherwise; after_long_help falls back the
  // same way below.
  const std::string& about = long_help && !command.long_about.empty() ? command.long_about : command.about;
  if (!about.empty()) {
    append_wrapped_text(out, about, width);
    out += '\n';
  }
  // A wrapped usage line continues at column 7, under the text that follows "Usage: ".
  append_wrapped_line(out, fmt::format("Usage: {}", usage_line(chain)), kUsageIndent, width);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::Positional) {
      positionals.emplace_back(positional_display(arg), arg_help(arg));
    } else {
      options.emplace_back(option_names(arg), arg_help(arg));
    }
  }
  // The row for -h: when long help adds nothing, the -h row does not point to --help.
  options.emplace_back("-h, --help", !long_help && long_help_says_more(command) ? kSeeMoreHelp : kHelpOptionHelp);
  // The version row appears only on commands that have a version.
  if (!command.version.empty()) options.emplace_back("-V, --version", kVersionOptionHelp);
  if (!positionals.empty()) append_section(out, "Arguments", positionals, width);
  append_section(out, "Options", options, width);
  if (!command.subcommands.empty()) {
    std::vector<Row> commands;
    // Each subcommand is listed with its short about, followed by a help entry the parser handles
    // itself.
    for (const Command& sub : command.subcommands) commands.emplace_back(sub.name, sub.about);
    commands.emplace_back("help", kHelpCommandHelp);
    append_section(out, "Commands", commands, width);
  }

  const std::string& after =
      long_help && !command.after_long_help.empty() ? command.after_long_help : command.after_help;
  if (!after.empty()) {
    out += '\n';
    append_wrapped_text(out, after, width);
  }
  return out;
}

ParseExit usage_error(const Chain& chain, std::string_view message) {
  // Produces "error: MSG", a blank line, "Usage: LINE", then the blank line and hint from
  // kMoreInformation.
  return ParseExit{2, ParseExit::Stream::Err,
                   fmt::format("error: {}\n\nUsage: {}\n{}", message, usage_line(chain), kMoreInformation)};
}

// Errors about one value, where the usage line would tell nothing new.
ParseExit value_error(std::string_view message) {
  // Same form without the usage line.
  return ParseExit{2, ParseExit::Stream::Err, fmt::format("error: {}\n{}", message, kMoreInformation)};
}

ParseExit utf8_error(const Chain& chain) {
  return usage_error(chain, "invalid UTF-8 was detected in one or more arguments");
}

// Used both for an option with no word after it and for an empty value of a non_empty arg.
ParseExit value_required(const Arg& arg) {
  return value_error(fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
}

}  // namespace

// The parse of one process argument list, a command at a time.
class ArgsParser {
 public:
  // args_ is a view, so the argument strings must outlive the parser; stored values are built as
  // new std::string or parsed objects.
  ArgsParser(std::span<const std::string> args, const HelpWidths& widths) : args_(args), widths_(widths) {}

  // Parses from position to the end for the command at the back of the chain, and recurses into a
  // chosen subcommand.
  std::optional<ParseExit> parse_command(Chain& chain, size_t position, Matches& matches);

 private:
  // Help for the command at the end of the chain, wrapped for its stream.
  ParseExit help_exit(const Chain& chain, bool long_help, ParseExit::Stream stream, int status) const;
  std::optional<ParseExit> take_option(const Chain& chain, const Arg& arg,
                                       std::optional<std::string_view> attached, size_t& position,
                                       size_t here, Matches& matches);
  std::optional<ParseExit> store(const Chain& chain, const Arg& arg, std::string_view text, size_t here,
                                 bool typed, Matches& matches);
  std::optional<ParseExit> help_command(Chain chain, size_t position);
  std::optional<ParseExit> finish(const Chain& chain, Matches& matches);
  // Finds the entry for arg.id or appends one.
  static Matches::Entry& entry(Matches& matches, const Arg& arg, size_t here);

  // Shared by every nested parse_command call; each call moves through it with its own position
  // index.
  std::span<const std::string> args_;
  HelpWidths widths_;
};

ParseExit ArgsParser::help_exit(const Chain& chain, bool long_help, ParseExit::Stream stream, int status) const {
  // Stdout help uses the stdout width and stderr help the stderr width, so each is wrapped for the
  // stream it lands on.
  std::optional<size_t> width = stream == ParseExit::Stream::Out ? widths_.out : widths_.err;
  return ParseExit{status, stream, help_text(chain, long_help, width)};
}

Matches::Entry& ArgsParser::entry(Matches& matches, const Arg& arg, size_t here) {
  // here is recorded only when the entry is created, so first_position is the arg's first
  // appearance. The returned reference stays valid only until the next append.
  if (Matches::Entry* found = matches.find(arg.id)) return *found;
  matches.entries_.push_back(Matches::Entry{arg.id, {}, false, here});
  return matches.entries_.back();
}

std::optional<ParseExit> ArgsParser::parse_command(Chain& chain, size_t position, Matches& matches) {
  const Command& command = *chain.back();
  // An empty remainder on a command marked help_when_no_args prints short help to stderr with
  // status 2, as for the top command or config.
  if (position == args_.size() && command.help_when_no_args) {
    return help_exit(chain, false, ParseExit::Stream::Err, 2);
  }
  // Positionals in declaration order; next_positional indexes this list.
  std::vector<const Arg*> positionals;
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::Positional) positionals.push_back(&arg);
  }
  size_t next_positional = 0;
  bool options_ended = false;

  while (position < args_.size()) {
    size_t here = position;
    std::string_view word = args_[position++];

    // Only the first "--" ends options; any later "--" is taken as a positional.
    if (!options_ended && word == "--") {
      options_ended = true;
      continue;
    }
    if (!options_ended && word.starts_with("--")) {
      // Long options are checked for UTF-8 before lookup, so bad bytes are never echoed in the
      // unknown-argument message.
      if (!is_utf8(word)) return utf8_error(chain);
      std::string_view body = word.substr(2);
      size_t equals = body.find('=');
      // Splits at the first '='. "--concurrency=0" gives name "concurrency" with attached "0";
      // "--model" gives no attached value.
      std::string_view name = body.substr(0, equals);
      std::optional<std::string_view> attached;
      if (equals != std::string_view::npos) attached = body.substr(equals + 1);
      bool is_help = name == "help";
      // Only a command with a version accepts --version; under filter it falls through to the
      // unknown-argument error.
      bool is_version = name == "version" && !command.version.empty();
      if (is_help || is_version) {
        if (attached) {
          return usage_error(chain, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                                *attached, name));
        }
        if (is_help) return help_exit(chain, true, ParseExit::Stream::Out, 0);
        return ParseExit{0, ParseExit::Stream::Out, fmt::format("{} {}\n", command.name, command.version)};
      }
      auto found = std::ranges::find_if(command.args, [&](const Arg& arg) {
        return arg.kind != ArgKind::Positional && !arg.long_name.empty() && arg.long_name == name;
      });
      if (found == command.args.end()) {
        return usage_error(chain, fmt::format("unexpected argument '--{}' found", name));
      }
      if (auto exit = take_option(chain, *found, attached, position, here, matches)) return exit;
      continue;
    }
    if (!options_ended && looks_like_option(word)) {
      if (!is_utf8(word)) return utf8_error(chain);
      // A short word is a cluster of letters taken one at a time; flags continue the loop, while
      // an option that takes a value ends it.
      for (size_t i = 1; i < word.size();) {
        char letter = word[i];
        // h is tested before the command's args, so -h anywhere in a cluster ends the parse with
        // short help, and no arg can claim h.
        if (letter == 'h') return help_exit(chain, false, ParseExit::Stream::Out, 0);
        if (letter == 'V' && !command.version.empty()) {
          return ParseExit{0, ParseExit::Stream::Out, fmt::format("{} {}\n", command.name, command.version)};
        }
        auto found = std::ranges::find_if(command.args, [&](const Arg& arg) {
          return arg.kind != ArgKind::Positional && arg.short_name != 0 && arg.short_name == letter;
        });
        if (found == command.args.end()) {
          // An unknown letter is quoted with its whole UTF-8 sequence rather than a single byte.
          return usage_error(chain,
                             fmt::format("unexpected argument '-{}' found", word.substr(i, sequence_length(letter))));
        }
        ++i;
        if (found->kind == ArgKind::Flag) {
          if (auto exit = take_option(chain, *found, std::nullopt, position, here, matches)) return exit;
          continue;
        }
        // The rest of the word is the value: -qVALUE, or -q=VALUE.
        std::optional<std::string_view> attached;
        if (i < word.size()) {
          std::string_view rest = word.substr(i);
          // One leading '=' is dropped, so "-f=q.json" and "-fq.json" both give "q.json".
          if (rest.front() == '=') rest.remove_prefix(1);
          attached = rest;
        }
        if (auto exit = take_option(chain, *found, attached, position, here, matches)) return exit;
        // The option with a value used the rest of the word, or the next word, so the cluster ends
        // here.
        break;
      }
      continue;
    }

    // Subcommand names are recognised only before the first positional and before "--".
    if (!options_ended && next_positional == 0 && !command.subcommands.empty()) {
      if (word == "help") return help_command(chain, position);
      if (const Command* sub = command.find_subcommand(word)) {
        // The parent's own checks and defaults run before the child parses the rest of the words;
        // any later word belongs to the child.
        if (auto exit = finish(chain, matches)) return exit;
        Matches sub_matches;
        chain.push_back(sub);
        if (auto exit = parse_command(chain, position, sub_matches)) return exit;
        // The name and the child Matches are set together, and only when the child succeeded.
        matches.subcommand_name_ = sub->name;
        matches.subcommand_ = std::make_shared<const Matches>(std::move(sub_matches));
        return std::nullopt;
      }
    }
    if (next_positional < positionals.size()) {
      const Arg& arg = *positionals[next_positional];
      if (auto exit = store(chain, arg, word, here, true, matches)) return exit;
      // A positional that takes many values stays current, so every later free word is added to
      // it.
      if (!arg.many) ++next_positional;
      continue;
    }
    // Bad bytes are reported as a UTF-8 error instead of being echoed in the messages below.
    if (!is_utf8(word)) return utf8_error(chain);
    if (!command.subcommands.empty()) {
      // A command with subcommands calls the stray word a subcommand, as in "unrecognized
      // subcommand 'frob'".
      return usage_error(chain, fmt::format("unrecognized subcommand '{}'", word));
    }
    return usage_error(chain, fmt::format("unexpected argument '{}' found", word));
  }

  // A command that needs a subcommand but got none prints short help to stderr with status 2.
  if (command.subcommand_required) return help_exit(chain, false, ParseExit::Stream::Err, 2);
  return finish(chain, matches);
}

std::optional<ParseExit> ArgsParser::take_option(const Chain& chain, const Arg& arg,
                                                 std::optional<std::string_view> attached, size_t& position,
                                                 size_t here, Matches& matches) {
  // A repeated flag simply stays true; an attached value such as "--read-files=x" is refused.
  if (arg.kind == ArgKind::Flag) {
    if (attached) {
      return usage_error(chain, fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                            *attached, arg_display(arg)));
    }
    Matches::Entry& flag = entry(matches, arg, here);
    flag.values.assign(1, std::any(true));
    flag.typed = true;
    return std::nullopt;
  }
  std::string_view text;
  if (attached) {
    text = *attached;
  } else if (position < args_.size() && !looks_like_option(args_[position])) {
    text = args_[position++];
  } else {
    // For example, "--max-time" as the last word.
    return value_required(arg);
  }
  return store(chain, arg, text, here, true, matches);
}

std::optional<ParseExit> ArgsParser::store(const Chain& chain, const Arg& arg, std::string_view text, size_t here,
                                           bool typed, Matches& matches) {
  // Args marked raw_bytes skip the UTF-8 check, which lets file names keep any bytes.
  if (!arg.raw_bytes && !is_utf8(text)) return utf8_error(chain);
  // An empty text counts as no value, so "--model ''" reports a missing value rather than an
  // invalid one.
  if (arg.non_empty && text.empty()) return value_required(arg);
  std::any value;
  if (arg.parser != nullptr) {
    // The arg's parser turns the text into a typed value; without a parser the text itself is
    // stored.
    std::expected<std::any, std::string> parsed = arg.parser(text);
    if (!parsed) {
      return value_error(
          fmt::format("invalid value '{}' for '{}': {}", text, arg_display(arg), parsed.error()));
    }
    value = std::move(*parsed);
  } else {
    value = std::string(text);
  }
  Matches::Entry& stored = entry(matches, arg, here);
  // A repeated option keeps its last value; a positional of many collects them all.
  if (!arg.many) stored.values.clear();
  stored.values.push_back(std::move(value));
  // Defaults stored by finish pass false here, so a default never counts as given in the group and
  // required checks.
  stored.typed = typed;
  return std::nullopt;
}

// Takes the chain by value, so the caller's chain is unchanged. Each word must name a subcommand
// of the previous one: "help config set" gives set's long help, and an unknown word is a usage
// error under the chain so far.
std::optional<ParseExit> ArgsParser::help_command(Chain chain, size_t position) {
  for (; position < args_.size(); ++position) {
    std::string_view name = args_[position];
    if (!is_utf8(name)) return utf8_error(chain);
    const Command* sub = chain.back()->find_subcommand(name);
    if (sub == nullptr) return usage_error(chain, fmt::format("unrecognized subcommand '{}'", name));
    chain.push_back(sub);
  }
  return help_exit(chain, true, ParseExit::Stream::Out, 0);
}

std::optional<ParseExit> ArgsParser::finish(const Chain& chain, Matches& matches) {
  const Command& command = *chain.back();
  for (const ArgGroup& group : command.groups) {
    // Groups that allow several members skip the conflict check.
    if (group.multiple) continue;
    std::vector<const Matches::Entry*> present;
    for (const std::string& member : group.members) {
      const Matches::Entry* given = matches.find(member);
      // Only typed entries count, so a default never conflicts with a typed option.
      if (given != nullptr && given->typed) present.push_back(given);
    }
    if (present.size() < 2) continue;
    // Sorting by first appearance names the two args in command-line order. "-q ... -f ..." gives
    // "'--questions <JSON>' cannot be used with '--questions-file <FILE>'", and the reverse order
    // swaps them; a third member is not named.
    std::ranges::sort(present, {}, &Matches::Entry::first_position);
    const Arg* first = find_arg(command, present[0]->id);
    const Arg* second = find_arg(command, present[1]->id);
    return usage_error(chain, fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*first),
                                          arg_display(*second)));
  }

  std::string missing;
  for (const Arg& arg : command.args) {
    // A required arg with a default_text is never reported missing, because the default fills it
    // below.
    if (arg.required && !arg.default_text && !matches.typed(arg.id)) missing += "\n  " + arg_display(arg);
  }
  for (const ArgGroup& group : command.groups) {
    if (!group.required) continue;
    bool given = std::ranges::any_of(group.members, [&](const std::string& id) { return matches.typed(id); });
    if (!given) missing += "\n  " + group_display(command, group);
  }
  if (!missing.empty()) {
    return usage_error(chain, "the following required arguments were not provided:" + missing);
  }

  // An absent flag gets false at position args_.size(). An absent arg with a default goes through
  // store, so the arg's parser checks the default and a bad one ends in a value error. An arg with
  // neither gets no entry, which the reader then reports as not provided.
  for (const Arg& arg : command.args) {
    if (matches.find(arg.id) != nullptr) continue;
    if (arg.kind == ArgKind::Flag) {
      entry(matches, arg, args_.size()).values.assign(1, std::any(false));
    } else if (arg.default_text) {
      if (auto exit = store(chain, arg, *arg.default_text, args_.size(), false, matches)) return exit;
    }
  }
  return std::nullopt;
}

// Exact match on the name; returns the first match or null. The const overload below does the
// same.
Command* Command::find_subcommand(std::string_view wanted) {
  auto found = std::ranges::find(subcommands, wanted, &Command::name);
  return found == subcommands.end() ? nullptr : &*found;
}

const Command* Command::find_subcommand(std::string_view wanted) const {
  auto found = std::ranges::find(subcommands, wanted, &Command::name);
  return found == subcommands.end() ? nullptr : &*found;
}

// The first arg with that long name; args without a long name never match.
Arg* Command::find_long(std::string_view wanted) {
  auto found = std::ranges::find_if(args, [&](const Arg& arg) { return !arg.long_name.empty() && arg.long_name == wanted; });
  return found == args.end() ? nullptr : &*found;
}

// Linear search by id. entry() keeps one entry per id, so the first match is the only one.
Matches::Entry* Matches::find(std::string_view id) {
  auto found = std::ranges::find(entries_, id, &Entry::id);
  return found == entries_.end() ? nullptr : &*found;
}

const Matches::Entry* Matches::find(std::string_view id) const {
  auto found = std::ranges::find(entries_, id, &Entry::id);
  return found == entries_.end() ? nullptr : &*found;
}

// Null when the id never got an entry, as FILES does when no file was given.
const std::vector<std::any>* Matches::values(std::string_view id) const {
  const Entry* found = find(id);
  return found == nullptr ? nullptr : &found->values;
}

// False both for an absent id and for an entry filled only by a default.
bool Matches::typed(std::string_view id) const {
  const Entry* found = find(id);
  return found != nullptr && found->typed;
}

std::expected<Matches, ParseExit> parse_args(const Command& root, std::span<const std::string> args,
                                             const HelpWidths& widths) {
  // The chain starts at the root, and the root's Matches will hold each chosen subcommand's
  // Matches beneath it.
  ArgsParser parser(args, widths);
  Chain chain{&root};
  Matches matches;
  if (std::optional<ParseExit> exit = parser.parse_command(chain, 0, matches)) return std::unexpected(*exit);
  return matches;
}
