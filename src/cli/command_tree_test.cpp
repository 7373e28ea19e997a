/*
 * Checks the command tree as the user meets it, through parse_args on the tree that cli_command
 * builds. The tests cover every help and version text with its exit status and stream, the usage
 * and value errors, help wrapped at several terminal widths, and the sorted list of settings keys.
 * expect_exits runs a table of argument lists against one tree, and each list must end the parse
 * with exactly the expected ParseExit. Help and version also arrive as a failed parse, because the
 * parser returns every outcome that ends the program as a ParseExit.
 */
#include "cli/command_tree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "help_texts.h"
#include "process.h"

namespace {

// One argument list and the ParseExit it must end in: status, stream and the whole text.
struct ExitCase {
  std::vector<std::string> args;
  ParseExit expected;
};

// Builds the tree once for the whole table. shown puts brackets around each argument so that empty
// or blank arguments stay visible in a failure message; for example {"filter", "   "} prints as
// "[filter] [   ] ".
void expect_exits(const std::vector<ExitCase>& cases) {
  const Command tree = cli_command();
  for (const ExitCase& test : cases) {
    std::string shown;
    for (const std::string& arg : test.args) shown += "[" + arg + "] ";
    auto result = parse_args(tree, test.args);
    // ASSERT returns from expect_exits, so a case that parses successfully also skips every case
    // after it in the table.
    ASSERT_FALSE(result.has_value()) << shown;
    EXPECT_EQ(result.error().status, test.expected.status) << shown;
    EXPECT_EQ(result.error().stream, test.expected.stream) << shown;
    EXPECT_EQ(result.error().text, test.expected.text) << shown;
  }
}

// Short names for the two streams, so that each table row fits on one line.
constexpr ParseExit::Stream Out = ParseExit::Stream::Out;
constexpr ParseExit::Stream Err = ParseExit::Stream::Err;

TEST(CommandTree, HelpTexts) {
  // No arguments prints the top help to stderr with status 2. Asking for help prints to stdout
  // with status 0. For filter, -h gives the short text and --help gives the long one, and "help
  // filter" gives the long text too. The help word also works below a command, as in "config help
  // set".
  const std::vector<ExitCase> cases = {
      {{}, {2, Err, kTopHelp}},
      {{"--help"}, {0, Out, kTopHelp}},
      {{"-h"}, {0, Out, kTopHelp}},
      {{"help"}, {0, Out, kTopHelp}},
      {{"filter", "-h"}, {0, Out, kFilterShortHelp}},
      {{"filter", "--help"}, {0, Out, kFilterLongHelp}},
      {{"help", "filter"}, {0, Out, kFilterLongHelp}},
      {{"map", "--help"}, {0, Out, kMapLongHelp}},
      {{"config"}, {2, Err, kConfigShortHelp}},
      {{"config", "-h"}, {0, Out, kConfigShortHelp}},
      {{"config", "--help"}, {0, Out, kConfigLongHelp}},
      {{"config", "help"}, {0, Out, kConfigLongHelp}},
      {{"config", "set", "--help"}, {0, Out, kConfigSetHelp}},
      {{"config", "help", "set"}, {0, Out, kConfigSetHelp}},
      {{"help", "config", "set"}, {0, Out, kConfigSetHelp}},
      {{"auth"}, {2, Err, kAuthShortHelp}},
      {{"auth", "--help"}, {0, Out, kAuthLongHelp}},
      {{"auth", "help"}, {0, Out, kAuthLongHelp}},
      {{"auth", "set-key", "--help"}, {0, Out, kSetKeyLongHelp}},
      {{"auth", "help", "set-key"}, {0, Out, kSetKeyLongHelp}},
      {{"--version"}, {0, Out, "tolvane 0.2.1\n"}},
      {{"-V"}, {0, Out, "tolvane 0.2.1\n"}},
  };
  // Runs every row of the table above against one tree.
  expect_exits(cases);
}

// Splits on any whitespace, so two texts compare equal when they differ only in where line breaks
// and indentation fall.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) found.push_back(word);
  return found;
}

// Every help, wrapped for a terminal: no line passes the width, no word is
// lost or moved, and a terminal wide enough sees the text unwrapped.
TEST(CommandTree, HelpWrapsToTheTerminalWithoutLosingAWord) {
  // Each help is parsed unwrapped first, then wrapped at each width, and both are compared.
  const Command tree = cli_command();
  const std::vector<std::vector<std::string>> helps = {
      {"-h"},           {"filter", "-h"},      {"filter", "--help"}, {"map", "-h"},
      {"map", "--help"}, {"config", "--help"}, {"config", "set", "-h"}, {"auth", "--help"},
      {"auth", "set-key", "--help"},
  };
  for (const auto& args : helps) {
    // With no widths given the parser does not wrap, so this text is the reference for the wrapped
    // versions.
    const std::string plain = parse_args(tree, args).error().text;
    for (size_t width : {50, 64, 80, 100}) {
      // The label reads the last argument, then the first one, for example "-h filter at 64" for
      // {"filter", "-h"}.
      SCOPED_TRACE(args.back() + " " + args.front() + " at " + std::to_string(width));
      const std::string wrapped = parse_args(tree, args, {.out = width}).error().text;
      EXPECT_EQ(words(wrapped), words(plain));
      std::istringstream lines(wrapped);
      // size() counts bytes, so any character outside ASCII makes this check stricter than the
      // terminal's column count.
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), width) << line;
    }
    // A width of 400 is wider than every line, so the wrapped text must match the unwrapped one
    // byte for byte.
    EXPECT_EQ(parse_args(tree, args, {.out = 400}).error().text, plain);
  }
}

// Each usage_error row expects the usage line of the command where parsing stopped. Each
// value_error row is about one value and expects no usage line.
TEST(CommandTree, UsageErrors) {
  TempDir dir;
  const std::string questions = R"({"a": {"type": "noul", "instructions": "A?"}})";
  // A real questions file, so that the -f cases only fail on the conflict or on the missing path.
  const std::string questions_file = dir.write("q.json", questions);
  const std::string filter_usage = "tolvane filter [OPTIONS] <QUESTION> [FILES]...";
  const std::string map_usage = "tolvane map [OPTIONS] <--questions <JSON>|--questions-file <FILE>> [FILES]...";
  // Rows worth noting: filter has no version, so --version is an unknown argument there. The
  // conflict message names the two questions options in the order they were typed. An empty
  // --model value counts as no value. A --max-time with nothing after it also reports a missing
  // value. "auth set-key now" is an unexpected argument rather than a subcommand, because set-key
  // has no subcommands.
  const std::vector<ExitCase> cases = {
      {{"filter", "--version"}, {2, Err, usage_error("unexpected argument '--version' found", filter_usage)}},
      {{"filter"},
       {2, Err, usage_error("the following required arguments were not provided:\n  <QUESTION>", filter_usage)}},
      {{"filter", "q", "-q", "{}"}, {2, Err, usage_error("unexpected argument '-q' found", filter_usage)}},
      {{"map", "-q", questions, "--threshold", "1"},
       {2, Err, usage_error("unexpected argument '--threshold' found", map_usage)}},
      {{"map"},
       {2, Err,
        usage_error("the following required arguments were not provided:\n"
                    "  <--questions <JSON>|--questions-file <FILE>>",
                    map_usage)}},
      {{"map", "-q", questions, "-f", questions_file},
       {2, Err, usage_error("the argument '--questions <JSON>' cannot be used with '--questions-file <FILE>'",
                            map_usage)}},
      {{"map", "-f", questions_file, "-q", questions},
       {2, Err, usage_error("the argument '--questions-file <FILE>' cannot be used with '--questions <JSON>'",
                            map_usage)}},
      {{"map", "-f", dir.path() + "/missing.json"},
       {2, Err, value_error("invalid value '" + dir.path() + "/missing.json' for '--questions-file <FILE>': not found")}},
      {{"filter", "q", "--model", ""},
       {2, Err, value_error("a value is required for '--model <MODEL>' but none was supplied")}},
      {{"filter", "q", "--max-time", "90"},
       {2, Err, value_error("invalid value '90' for '--max-time <DURATION|none>': needs a unit, for example 10s or 5m")}},
      {{"filter", "q", "--max-time"},
       {2, Err, value_error("a value is required for '--max-time <DURATION|none>' but none was supplied")}},
      {{"filter", "q", "--concurrency=0"},
       {2, Err, value_error("invalid value '0' for '--concurrency <N>': number would be zero for non-zero type")}},
      {{"filter", "   "}, {2, Err, value_error("invalid value '   ' for '<QUESTION>': the question is empty")}},
      {{"filter", "q", "--threshold", "nan"},
       {2, Err, value_error("invalid value 'nan' for '--threshold <P>': `nan` is not between 0 and 1")}},
      {{"config", "get"},
       {2, Err, usage_error("the following required arguments were not provided:\n  <KEY>", "tolvane config get <KEY>")}},
      {{"config", "set", "model"},
       {2, Err, usage_error("the following required arguments were not provided:\n  <VALUE>",
                            "tolvane config set <KEY> <VALUE>")}},
      {{"config", "frob"}, {2, Err, usage_error("unrecognized subcommand 'frob'", "tolvane config <COMMAND>")}},
      {{"auth", "set-key", "now"}, {2, Err, usage_error("unexpected argument 'now' found", "tolvane auth set-key")}},
      {{"frob"}, {2, Err, usage_error("unrecognized subcommand 'frob'", "tolvane <COMMAND>")}},
      {{"filter", "\xc3\x28"},
       {2, Err, usage_error("invalid UTF-8 was detected in one or more arguments", filter_usage)}},
  };
  // Runs every usage and value error row above.
  expect_exits(cases);
}

// Eight keys, sorted by byte value; the text form joins the same list with ", ".
TEST(CommandTree, ConfigKeys) {
  EXPECT_EQ(config_keys(), (std::vector<std::string>{"base-url", "concurrency", "max-cost", "max-time", "max-tokens",
                                                     "model", "provider", "request-timeout"}));
  EXPECT_EQ(config_keys_text(),
            "base-url, concurrency, max-cost, max-time, max-tokens, model, provider, request-timeout");
}

}  // namespace
