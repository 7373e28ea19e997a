// A small declarative command-line parser: commands with subcommands,
// options, flags and positionals, argument groups, per-argument value parsers,
// defaults that go through the value parser as if typed, and generated help
// (wrapped to a terminal's width when asked), usage and error texts. It knows
// nothing of tolvane's options; the command tree describes them. Parsing
// returns the parsed values or the text and status to exit with, so that only
// the caller decides to print and end the process.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Turns a typed text (already checked for UTF-8) into a value, or refuses it
// with the message shown inside "invalid value '{}' for '{}': {}".
using ValueParser = std::expected<std::any, std::string> (*)(std::string_view text);

// Adapts a parser that refuses with a message text to a ValueParser.
template <auto parse>
std::expected<std::any, std::string> value_parser(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::any(std::move(*parsed));
}

enum class ArgKind : uint8_t { Option, Flag, Positional };

// The help texts of what the parser adds to the commands it is given: the
// help subcommand, -h/--help and -V/--version.
inline constexpr std::string_view kHelpCommandHelp = "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view kHelpOptionHelp = "Print help";
inline constexpr std::string_view kVersionOptionHelp = "Print version";

// Members carry explicit initializers so that designated initializers may
// leave any of them out.
struct Arg {
  std::string id{};  // the key of the parsed value
  ArgKind kind = ArgKind::Option;
  char short_name = 0;      // 0: none
  std::string long_name{};  // empty: none (positionals)
  std::string value_name{};
  bool many = false;  // a positional that takes any number of values, none included
  bool required = false;
  std::optional<std::string> default_text{};  // parsed like a typed value when absent
  ValueParser parser = nullptr;             // nullptr: the text itself, as std::string
  bool raw_bytes = false;                   // keep the bytes as typed, without the UTF-8 test
  bool non_empty = false;                   // an empty value counts as no value
  std::string help{};
};

// Members named by id. A required group needs one member on the command line;
// without `multiple`, its members exclude each other.
struct ArgGroup {
  std::string id{};
  std::vector<std::string> members{};
  bool required = false;
  bool multiple = true;
};

struct Command {
  std::string name{};
  std::string version{};  // non-empty: the command has -V/--version
  std::string about{};
  std::string long_about{};       // --help; the about when empty
  std::string after_help{};       // -h
  std::string after_long_help{};  // --help; the after help when empty
  bool subcommand_required = false;
  bool help_when_no_args = false;  // no argument at all: help on standard error, status 2
  std::vector<Arg> args{};           // help order; positionals take their places in this order
  std::vector<ArgGroup> groups{};
  std::vector<Command> subcommands{};

  Command* find_subcommand(std::string_view name);
  const Command* find_subcommand(std::string_view name) const;
  // The first argument with this long name, or nullptr.
  Arg* find_long(std::string_view long_name);
};

// The values of one command on the command line, and of its subcommand.
class Matches {
 public:
  // Every value of the argument (typed, or its parsed default), or nullptr
  // when it has none.
  const std::vector<std::any>* values(std::string_view id) const;
  // The first value as a T, or nullptr when absent or of another type.
  template <typename T>
  const T* get(std::string_view id) const {
    const std::vector<std::any>* all = values(id);
    return all == nullptr || all->empty() ? nullptr : std::any_cast<T>(&all->front());
  }
  // Whether the argument was given on the command line (not by its default).
  bool typed(std::string_view id) const;

  const std::string& subcommand_name() const { return subcommand_name_; }  // empty: none
  const Matches* subcommand() const { return subcommand_.get(); }

 private:
  friend class ArgsParser;
  struct Entry {
    std::string id{};
    std::vector<std::any> values{};
    bool typed = false;
    size_t first_position = 0;  // index of its first occurrence, for messages
  };
  Entry* find(std::string_view id);
  const Entry* find(std::string_view id) const;

  std::vector<Entry> entries_{};
  std::string subcommand_name_{};
  std::shared_ptr<const Matches> subcommand_{};
};

// What to do instead of going on: help, version or a usage error.
struct ParseExit {
  enum class Stream : uint8_t { Out, Err };
  int status = 0;
  Stream stream = Stream::Out;
  std::string text{};  // complete, with its final line feed
  bool operator==(const ParseExit&) const = default;
};

// The columns to wrap help at on each stream; none: as written, unwrapped.
struct HelpWidths {
  std::optional<size_t> out{};
  std::optional<size_t> err{};
};

// Parses the process arguments that follow the program's path.
std::expected<Matches, ParseExit> parse_args(const Command& root, std::span<const std::string> args,
                                             const HelpWidths& widths = {});
