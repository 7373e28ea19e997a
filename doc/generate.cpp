// Writes the manual page and the shell completions from their templates,
// filling in what the command tree knows: every command, option, default and
// setting key. Run by the build, never installed, so the files a user gets
// cannot drift from the program they describe.
//   generate TEMPLATE OUTPUT
// Each @NAME@ in the template is replaced; an unknown name fails the build.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "config/settings.h"
#include "provider.h"

namespace {

// A command with the words that lead to it ("config set").
struct Node {
  // The words from the root down to this command. The path is empty for the root itself.
  std::vector<std::string> path;
  // Points into the tree that cli_command returned. That tree, root in main, must outlive every
  // Node.
  const Command* command;
  // For example, {"config", "set"} becomes "config set".
  std::string path_text() const { return fmt::format("{}", fmt::join(path, " ")); }
  // The key of the shell tables: the path behind the program's name, which
  // keeps it from being empty (bash allows no empty key).
  std::string key() const { return path.empty() ? "tolvane" : "tolvane " + path_text(); }
};

// Depth-first and pre-order: each command is pushed before its subcommands, so the root comes
// first and every parent comes before its children. path is taken by value so that each branch
// extends its own copy.
void collect(const Command& command, std::vector<std::string> path, std::vector<Node>& nodes) {
  nodes.push_back({path, &command});
  for (const Command& sub : command.subcommands) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub.name);
    collect(sub, std::move(sub_path), nodes);
  }
}

// The returned nodes hold pointers into root, so root must stay alive while they are used.
std::vector<Node> all_commands(const Command& root) {
  std::vector<Node> nodes;
  collect(root, {}, nodes);
  return nodes;
}

// What a value is, as far as completing it goes. The tree names each value
// (FILE, KEY, ...), and the name is what tells a path from a setting key.
enum class ValueKind : uint8_t { Text, File, Key, SettingValue };

// Only these value names are recognised. For example, value_name "FILE" or "FILES" gives File,
// while any other name, such as "N", falls to Text.
ValueKind value_kind(const Arg& arg) {
  if (arg.value_name == "FILES" || arg.value_name == "FILE") return ValueKind::File;
  if (arg.value_name == "KEY") return ValueKind::Key;
  if (arg.value_name == "VALUE") return ValueKind::SettingValue;
  return ValueKind::Text;
}

// The word written to the positionals table for each kind. Text has no case of its own and falls
// through to the "text" after the switch.
std::string_view value_kind_word(ValueKind kind) {
  switch (kind) {
    case ValueKind::File:
      return "file";
    case ValueKind::Key:
      return "key";
    case ValueKind::SettingValue:
      return "value";
    case ValueKind::Text:
      break;
  }
  return "text";
}

// A command whose version string is empty gets no -V or --version word, spec or completion
// anywhere in this file.
bool has_version(const Command& command) { return !command.version.empty(); }

// A command's words, with those the parser adds to the tree's: the help
// subcommand, -h/--help everywhere and -V/--version where there is a version.
std::vector<std::string> subcommand_names(const Command& command) {
  std::vector<std::string> names;
  for (const Command& sub : command.subcommands) names.push_back(sub.name);
  // "help" is added only after at least one real subcommand, so a leaf command lists no command
  // words at all.
  if (!names.empty()) names.emplace_back("help");
  return names;
}

// Positionals yield no words. Each option or flag gives its short form when it has one, then its
// long form; short 'f' with long "file" gives "-f", "--file".
std::vector<std::string> option_words(const Command& command) {
  std::vector<std::string> words;
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::Positional) continue;
    if (arg.short_name != 0) words.push_back(fmt::format("-{}", arg.short_name));
    words.push_back("--" + arg.long_name);
  }
  words.emplace_back("-h");
  words.emplace_back("--help");
  if (has_version(command)) {
    words.emplace_back("-V");
    words.emplace_back("--version");
  }
  return words;
}

// Every key `config get`, `set` and `unset` take: each key at the top level,
// and each but provider in the section of each provider.
std::vector<std::string> setting_key_forms() {
  // The top-level keys come first, then the provider-prefixed forms in provider order.
  std::vector<std::string> forms = config_keys();
  for (Provider provider : {Provider::OpenRouter, Provider::Kestrin}) {
    for (const std::string& key : config_keys()) {
      std::string form = fmt::format("{}.{}", provider_key_word(provider), key);
      // A prefixed form is kept only if parse_setting_key reads it as a known key. Keys that a
      // section does not accept, such as provider, are dropped this way.
      if (is_known_key(parse_setting_key(form))) forms.push_back(std::move(form));
    }
  }
  return forms;
}

std::vector<std::string> provider_words() {
  return {std::string(provider_key_word(Provider::OpenRouter)), std::string(provider_key_word(Provider::Kestrin))};
}

// ---- manual page (roff) ----

// Text for a roff line: backslashes escaped, hyphens kept as the ASCII ones
// that options and keys are typed with, and a control character at the start
// of a line made plain.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      // \e is roff's escape for a printed backslash; a bare backslash would start an escape
      // sequence.
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A line that begins with . or ' would be read by roff as a request. The zero-width \& in front
  // prevents that, so ".hidden" becomes "\&.hidden".
  if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
  return out;
}

// Paragraphs of a help text: its hard line breaks become spaces, and
// indented lines (examples) are kept as written.
std::string roff_paragraphs(std::string_view text) {
  // Example: "Intro\nmore\n\n  run it\n" gives .PP, "Intro", "more", then .nf, "  run it", .fi.
  // The two paragraph lines share one .PP, so roff fills them into one paragraph.
  std::string out;
  std::istringstream lines{std::string(text)};
  std::string line;
  enum class Block : uint8_t { None, Paragraph, Example } block = Block::None;
  while (std::getline(lines, line)) {
    // An empty line is no block, a line starting with two spaces is an example, and any other line
    // is paragraph text.
    const Block next = line.empty() ? Block::None : line.starts_with("  ") ? Block::Example : Block::Paragraph;
    // On a change of block, an open example is closed with .fi before the new block is opened. An
    // empty line only closes, and it writes no text.
    if (next != block) {
      if (block == Block::Example) out += ".fi\n";
      if (next == Block::Paragraph) out += ".PP\n";
      if (next == Block::Example) out += ".nf\n";
    }
    if (next != Block::None) out += roff(line) + "\n";
    block = next;
  }
  // Closes a trailing example so that no-fill mode does not carry into the text that follows.
  if (block == Block::Example) out += ".fi\n";
  return out;
}

// For short 'o', long "output", an Option valued "FILE", this gives \fB\-o\fR, \fB\-\-output\fR
// \fIFILE\fR. A flag gets no value part.
std::string roff_option_tag(const Arg& arg) {
  std::string tag;
  if (arg.short_name != 0) tag += fmt::format("\\fB\\-{}\\fR, ", arg.short_name);
  tag += fmt::format("\\fB\\-\\-{}\\fR", roff(arg.long_name));
  if (arg.kind == ArgKind::Option) tag += fmt::format(" \\fI{}\\fR", roff(arg.value_name));
  return tag;
}

std::string roff_synopsis(const Node& node) {
  std::string line = fmt::format("\\fBtolvane {}\\fR", roff(node.path_text()));
  const Command& command = *node.command;
  bool has_options = false;
  // Any argument that is not positional means the synopsis shows [OPTIONS].
  for (const Arg& arg : command.args) has_options = has_options || arg.kind != ArgKind::Positional;
  if (has_options) line += " [\\fIOPTIONS\\fR]";
  for (const ArgGroup& group : command.groups) {
    // Only groups that are required and single-choice are written out, as "(--a A | --b B)".
    // Optional groups and groups allowing several members are covered by [OPTIONS].
    if (!group.required || group.multiple) continue;
    std::vector<std::string> choices;
    for (const std::string& id : group.members) {
      for (const Arg& arg : command.args) {
        if (arg.id != id) continue;
        // Members are matched to arguments by id. An id with no matching argument adds no choice.
        choices.push_back(fmt::format("\\fB\\-\\-{}\\fR \\fI{}\\fR", roff(arg.long_name), roff(arg.value_name)));
      }
    }
    line += fmt::format(" ({})", fmt::join(choices, " | "));
  }
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::Positional) continue;
    std::string name = fmt::format("\\fI{}\\fR", roff(arg.value_name));
    // A positional that takes many values is shown as "[NAME]...".
    if (arg.many) name = fmt::format("[{}]...", name);
    line += " " + name;
  }
  if (!command.subcommands.empty()) line += " \\fICOMMAND\\fR";
  return line;
}

std::string man_commands(const Command& root) {
  std::string out;
  for (const Node& node : all_commands(root)) {
    // The root has an empty path and gets no .SS section of its own.
    if (node.path.empty()) continue;
    const Command& command = *node.command;
    out += fmt::format(".SS \"{}\"\n", roff(node.path_text()));
    out += roff_synopsis(node) + "\n";
    // long_about is used when present; otherwise about is used.
    out += roff_paragraphs(command.long_about.empty() ? command.about : command.long_about);
    // The arguments first, then the options, as the help lists them.
    for (bool positional : {true, false}) {
      for (const Arg& arg : command.args) {
        if ((arg.kind == ArgKind::Positional) != positional) continue;
        out += ".TP\n";
        out += positional ? fmt::format("\\fI{}\\fR\n", roff(arg.value_name)) : roff_option_tag(arg) + "\n";
        out += roff(arg.help);
        // "(default: ...)" is appended only when the argument has a default text.
        if (arg.default_text) out += fmt::format(" (default: \\fB{}\\fR)", roff(*arg.default_text));
        out += "\n";
      }
    }
    if (!command.subcommands.empty()) {
      out += ".PP\nCommands: ";
      std::vector<std::string> names;
      for (const Command& sub : command.subcommands) {
        // The full path is used, so the entry for "config" lists "config set" rather than "set".
        names.push_back(fmt::format("\\fB{}\\fR", roff(node.path_text() + " " + sub.name)));
      }
      out += fmt::format("{}.\n", fmt::join(names, ", "));
    }
  }
  return out;
}

// ---- shell data ----

std::string shell_quote(std::string_view text) {
  // Wraps the text in single quotes and replaces each quote with '\'' (close, escaped quote,
  // reopen). For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string joined(const std::vector<std::string>& words) { return fmt::format("{}", fmt::join(words, " ")); }

std::vector<std::string> valued_option_words(const Command& command, bool files) {
  std::vector<std::string> words;
  for (const Arg& arg : command.args) {
    // Only value-taking options are considered, split by whether their value is a file. Flags
    // never appear in either list.
    if (arg.kind != ArgKind::Option || (value_kind(arg) == ValueKind::File) != files) continue;
    if (arg.short_name != 0) words.push_back(fmt::format("-{}", arg.short_name));
    words.push_back("--" + arg.long_name);
  }
  return words;
}

std::vector<std::string> positional_words(const Command& command) {
  std::vector<std::string> words;
  for (const Arg& arg : command.args) {
    if (arg.kind != ArgKind::Positional) continue;
    std::string word(value_kind_word(value_kind(arg)));
    // For example, positionals FILES (taking many values) and KEY give "file..." and "key".
    words.push_back(arg.many ? word + "..." : word);
  }
  return words;
}

// Tables keyed by the command path, shared by the bash and zsh scripts (both
// read associative arrays); zsh's option lists are its _arguments specs.
std::string array_tables(const Command& root, std::string_view declare, bool with_options) {
  struct Table {
    std::string_view name;
    // The captureless lambdas in the table below convert to this plain function pointer.
    std::vector<std::string> (*words)(const Command&);
  };
  const Table tables[] = {
      {"commands", subcommand_names},
      {"options", option_words},
      {"value_options", [](const Command& c) { return valued_option_words(c, false); }},
      {"file_options", [](const Command& c) { return valued_option_words(c, true); }},
      {"positionals", positional_words},
  };
  std::string out;
  for (const Table& table : tables) {
    // The zsh output passes false here, because its option data comes from the specs written by
    // zsh_specs.
    if (table.name == "options" && !with_options) continue;
    out += fmt::format("{} _tolvane_{}=(\n", declare, table.name);
    for (const Node& node : all_commands(root)) {
      // One entry per command path, with the words as a single quoted, space-joined string, such
      // as ['tolvane config']='get set ...'.
      out += fmt::format("  [{}]={}\n", shell_quote(node.key()), shell_quote(joined(table.words(*node.command))));
    }
    out += ")\n";
  }
  // Keys and providers are not per command, so each is one plain quoted string.
  out += fmt::format("_tolvane_keys={}\n", shell_quote(joined(setting_key_forms())));
  out += fmt::format("_tolvane_providers={}\n", shell_quote(joined(provider_words())));
  return out;
}

// zsh: an _arguments spec per command path.
std::string zsh_specs(const Command& root) {
  // Escapes the characters that have a meaning in an _arguments spec: the brackets around a
  // description, the colons between action parts, and the backslash itself.
  auto bracket = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '[' || c == ']' || c == ':' || c == '\\') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out = "typeset -gA _tolvane_specs\n_tolvane_specs=(\n";
  for (const Node& node : all_commands(root)) {
    std::vector<std::string> specs;
    for (const Arg& arg : node.command->args) {
      if (arg.kind == ArgKind::Positional) continue;
      std::string action;
      if (arg.kind == ArgKind::Option) {
        // A file value gets the action ":NAME:_files", and any other value gets ":NAME: ", whose
        // action is a space. A flag gets no action.
        action = fmt::format(":{}:{}", bracket(arg.value_name), value_kind(arg) == ValueKind::File ? "_files" : " ");
      }
      std::string help = bracket(arg.help);
      // A value may follow in the next word or in the same one: -fFILE,
      // --questions-file=FILE.
      const bool takes_value = arg.kind == ArgKind::Option;
      // An option's long spec carries "=" after its name, as in "--model=[help]:MODEL: ". A flag's
      // spec has neither "=" nor an action.
      const std::string long_spec = fmt::format("--{}{}[{}]{}", arg.long_name, takes_value ? "=" : "", help, action);
      if (arg.short_name != 0) {
        // The exclusion list "(-f --file)" stops either form from being offered again once one of
        // them is given.
        const std::string both = fmt::format("(-{} --{})", arg.short_name, arg.long_name);
        // The "+" after a short option accepts its value attached or in the next word, as in "(-f
        // --file)-f+[help]:FILE:_files".
        specs.push_back(fmt::format("{}-{}{}[{}]{}", both, arg.short_name, takes_value ? "+" : "", help, action));
        specs.push_back(both + long_spec);
      } else {
        specs.push_back(long_spec);
      }
    }
    for (std::string_view name : {"-h", "--help"}) {
      // "(- *)" marks help as excluding every other option and argument.
      specs.push_back(fmt::format("(- *){}[{}]", name, bracket(kHelpOptionHelp)));
    }
    if (has_version(*node.command)) {
      for (std::string_view name : {"-V", "--version"}) {
        specs.push_back(fmt::format("(- *){}[{}]", name, bracket(kVersionOptionHelp)));
      }
    }
    std::string joined_specs;
    for (const std::string& spec : specs) joined_specs += spec + "\n";
    // Each command path maps to one quoted string holding its specs, one per line.
    out += fmt::format("  {} {}\n", shell_quote(node.key()), shell_quote(joined_specs));
  }
  out += ")\n";
  // Descriptions of the subcommands, "name:about" per line.
  out += "typeset -gA _tolvane_command_help\n_tolvane_command_help=(\n";
  for (const Node& node : all_commands(root)) {
    std::string lines;
    for (const Command& sub : node.command->subcommands) lines += fmt::format("{}:{}\n", sub.name, sub.about);
    // help is listed only when real subcommands exist, matching subcommand_names.
    if (!lines.empty()) lines += fmt::format("help:{}\n", kHelpCommandHelp);
    out += fmt::format("  {} {}\n", shell_quote(node.key()), shell_quote(lines));
  }
  out += ")\n";
  return out;
}

// fish: one `complete` line per command and option.
std::string fish_completions(const Command& root) {
  std::string out;
  for (const Node& node : all_commands(root)) {
    // Each condition is a whole command line, "__tolvane_at 'tolvane config'". It is quoted again
    // where it is used, so it reaches -n as one word with its inner quotes intact.
    const std::string at = fmt::format("__tolvane_at {}", shell_quote(node.key()));
    const std::string naming = fmt::format("__tolvane_naming {}", shell_quote(node.key()));
    for (const Command& sub : node.command->subcommands) {
      out += fmt::format("complete -c tolvane -n {} -a {} -d {}\n", shell_quote(naming), shell_quote(sub.name),
                         shell_quote(sub.about));
    }
    if (!node.command->subcommands.empty()) {
      out +=
          fmt::format("complete -c tolvane -n {} -a help -d {}\n", shell_quote(naming), shell_quote(kHelpCommandHelp));
    }
    for (const Arg& arg : node.command->args) {
      if (arg.kind == ArgKind::Positional) continue;
      std::string names;
      if (arg.short_name != 0) names += fmt::format(" -s {}", arg.short_name);
      names += fmt::format(" -l {}", arg.long_name);
      std::string takes;
      // For file values, -r requires an argument and -F forces file completion. For other values,
      // -x requires an argument without offering files. Flags get neither.
      if (arg.kind == ArgKind::Option) takes = value_kind(arg) == ValueKind::File ? " -r -F" : " -x";
      out += fmt::format("complete -c tolvane -n {}{}{} -d {}\n", shell_quote(at), names, takes, shell_quote(arg.help));
    }
    out += fmt::format("complete -c tolvane -n {} -s h -l help -d {}\n", shell_quote(at), shell_quote(kHelpOptionHelp));
    if (has_version(*node.command)) {
      out += fmt::format("complete -c tolvane -n {} -s V -l version -d {}\n", shell_quote(at),
                         shell_quote(kVersionOptionHelp));
    }
  }
  return out;
}

std::string fish_tables(const Command& root) {
  std::string out;
  // fish has no associative arrays: one function answers for each table.
  struct Table {
    std::string_view name;
    std::vector<std::string> (*words)(const Command&);
  };
  // fish gets one value_options table holding both kinds of valued options. File completion for
  // file values comes from the -r -F complete lines instead.
  const Table tables[] = {
      {"commands", subcommand_names},
      {"value_options",
       [](const Command& c) {
         std::vector<std::string> words = valued_option_words(c, false);
         for (std::string& word : valued_option_words(c, true)) words.push_back(std::move(word));
         return words;
       }},
      {"positionals", positional_words},
  };
  for (const Table& table : tables) {
    out += fmt::format("function __tolvane_{}\n    switch \"$argv\"\n", table.name);
    for (const Node& node : all_commands(root)) {
      std::vector<std::string> words = table.words(*node.command);
      // A command with no words gets no case, so the function prints nothing for it.
      if (words.empty()) continue;
      std::vector<std::string> quoted;
      for (const std::string& word : words) quoted.push_back(shell_quote(word));
      // printf '%s\n' prints each quoted word on its own line. For example: case 'tolvane config'
      // followed by printf '%s\n' 'get' 'set'.
      out += fmt::format("        case {}\n            printf '%s\\n' {}\n", shell_quote(node.key()), joined(quoted));
    }
    out += "    end\nend\n";
  }
  return out;
}

std::string fish_words(const std::vector<std::string>& words) { return shell_quote(joined(words)); }

// Replaces each @NAME@ in the template, where NAME is non-empty and contains only capital letters
// and underscores. If the text between two @ is not such a name, only the first @ is copied and
// scanning resumes right after it. So in "a@b @VERSION@", the "@b @" pair is refused and the
// second @ starts the name.
bool fill(const std::string& in, std::string& out, const std::map<std::string, std::string>& values) {
  size_t at = 0;
  while (true) {
    size_t start = in.find('@', at);
    if (start == std::string::npos) break;
    size_t end = in.find('@', start + 1);
    // An unpaired @ ends the scan. The text from at onward is copied unchanged after the loop.
    if (end == std::string::npos) break;
    std::string name = in.substr(start + 1, end - start - 1);
    auto found = values.find(name);
    bool is_name = !name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (!is_name) {
      out += in.substr(at, start + 1 - at);
      at = start + 1;
      continue;
    }
    // A well-formed name that is not in the map fails. out is then only partly filled, and main
    // writes nothing.
    if (found == values.end()) {
      std::cerr << "generate: unknown @" << name << "@\n";
      return false;
    }
    out += in.substr(at, start - at);
    out += found->second;
    // Scanning resumes after the closing @, so replacement text is never scanned for names.
    at = end + 1;
  }
  out += in.substr(at);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2; a read, write or unknown-name failure exits with 1.
  if (argc != 3) {
    std::cerr << "usage: generate TEMPLATE OUTPUT\n";
    return 2;
  }
  // Opened in binary mode so the template's bytes pass through unchanged.
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "generate: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();

  const Command root = cli_command();
  // Every value is built before filling, whether or not the template uses it. ZSH_TABLES leaves
  // out the options table.
  const std::map<std::string, std::string> values = {
      {"VERSION", root.version},
      {"MAN_COMMANDS", man_commands(root)},
      {"SHELL_TABLES", array_tables(root, "declare -gA", true)},
      {"ZSH_TABLES", array_tables(root, "typeset -gA", false) + zsh_specs(root)},
      {"FISH_TABLES", fish_tables(root)},
      {"FISH_COMPLETIONS", fish_completions(root)},
      {"FISH_KEYS", fish_words(setting_key_forms())},
      {"FISH_PROVIDERS", fish_words(provider_words())},
  };
  std::string out;
  if (!fill(text.str(), out, values)) return 1;
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  // The stream is checked after close so that a failed flush is caught too. On failure the output
  // file is removed so that a half-written file is not left behind.
  if (!file) {
    std::cerr << "generate: cannot write " << argv[2] << "\n";
    std::remove(argv[2]);
    return 1;
  }
  return 0;
}
