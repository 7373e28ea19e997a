// The command line through the built binary: help, version and usage errors
// reach the right stream with the right status. The texts themselves are
// checked case by case in the command tree's tests; here one row per kind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/parse_command_line.h"
#include "help_texts.h"
#include "process.h"

namespace {

struct Row {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

const std::string kQuestions = R"({"a": {"type": "noul", "instructions": "A?"}})";
const std::string kFilterUsage = "tolvane filter [OPTIONS] <QUESTION> [FILES]...";
const std::string kMapUsage = "tolvane map [OPTIONS] <--questions <JSON>|--questions-file <FILE>> [FILES]...";

void expect_rows(const std::vector<Row>& rows, const ProcessOptions& options) {
  for (const Row& row : rows) {
    std::string shown;
    for (const std::string& arg : row.args) shown += "[" + arg + "] ";
    ProcessResult result = run_tolvane(row.args, options);
    EXPECT_EQ(result.out, row.out) << shown;
    EXPECT_EQ(result.err, row.err) << shown;
    EXPECT_EQ(result.status, row.status) << shown;
  }
}

// A home without a settings file, so that the user's own never leaks in.
ProcessOptions empty_home(const TempDir& home) {
  ProcessOptions options;
  options.env = {{"HOME", home.path()}};
  return options;
}

TEST(CommandLine, HelpAndVersionOnStandardOutput) {
  TempDir home;
  expect_rows(
      {
          {{"--help"}, kTopHelp, "", 0},
          {{"help"}, kTopHelp, "", 0},
          {{"-V"}, "tolvane 0.2.1\n", "", 0},
          {{"--version"}, "tolvane 0.2.1\n", "", 0},
          {{"filter", "-h"}, kFilterShortHelp, "", 0},
          {{"filter", "--help"}, kFilterLongHelp, "", 0},
          {{"help", "filter"}, kFilterLongHelp, "", 0},
          {{"map", "--help"}, kMapLongHelp, "", 0},
          {{"help", "config"}, kConfigLongHelp, "", 0},
          {{"config", "help", "set"}, kConfigSetHelp, "", 0},
          {{"auth", "set-key", "--help"}, kSetKeyLongHelp, "", 0},
      },
      empty_home(home));
}

// Help and version are the output asked for: when it cannot be written the
// command fails, except towards a reader that went away.
TEST(CommandLine, HelpAndVersionThatCannotBeWrittenFail) {
  TempDir home;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);  // nobody will ever read
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"filter", "--help"}}) {
    ProcessOptions options = empty_home(home);
    options.stdout_fd = full;
    ProcessResult result = run_tolvane(args, options);
    EXPECT_EQ(result.err, "tolvane: error: cannot write output: No space left on device (os error 28)\n") << args[0];
    EXPECT_EQ(result.status, 2) << args[0];

    options.stdout_fd = closed[1];
    result = run_tolvane(args, options);
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_EQ(result.status, 0) << args[0];
  }
  ::close(full);
  ::close(closed[1]);
}

// tolvane with standard output on a terminal `columns` wide that passes bytes
// unchanged; what it wrote there.
std::string output_on_terminal(const std::vector<std::string>& args, unsigned short columns,
                               ProcessOptions options) {
  int master = -1, slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return {};
  }
  termios attributes;
  ::tcgetattr(slave, &attributes);
  ::cfmakeraw(&attributes);
  ::tcsetattr(slave, TCSANOW, &attributes);
  std::string shown;
  // Read while the child writes; the read fails once the last slave is closed.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<size_t>(got));
  });
  options.stdout_fd = slave;
  ProcessResult result = run_tolvane(args, options);
  ::close(slave);
  reader.join();
  ::close(master);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  return shown;
}

std::string help_at(const std::vector<std::string>& args, size_t width) {
  return parse_cli(nullptr, args, {.out = width}).error().text;
}

// Help on a terminal is wrapped to its width, or to COLUMNS when that holds a
// positive count; anywhere else it is printed as written, whatever COLUMNS says.
TEST(CommandLine, HelpOnATerminalWrapsToItsWidth) {
  TempDir home;
  ProcessOptions options = empty_home(home);
  const std::vector<std::string> map_help = {"map", "--help"};
  EXPECT_EQ(output_on_terminal(map_help, 80, options), help_at(map_help, 80));
  EXPECT_EQ(output_on_terminal({"filter", "-h"}, 72, options), help_at({"filter", "-h"}, 72));
  // A COLUMNS that holds no positive count leaves the terminal's own width.
  for (const char* columns : {"0", "-1", "60x", ""}) {
    options.env["COLUMNS"] = columns;
    EXPECT_EQ(output_on_terminal(map_help, 80, options), help_at(map_help, 80)) << "COLUMNS=" << columns;
  }

  options.env["COLUMNS"] = "60";
  EXPECT_EQ(output_on_terminal(map_help, 80, options), help_at(map_help, 60));
  ProcessResult piped = run_tolvane(map_help, options);
  EXPECT_EQ(piped.out, kMapLongHelp);
  EXPECT_EQ(piped.status, 0);
}

TEST(CommandLine, MissingSubcommandPrintsHelpOnStandardError) {
  TempDir home;
  expect_rows(
      {
          {{}, "", kTopHelp, 2},
          {{"config"}, "", kConfigShortHelp, 2},
          {{"auth"}, "", kAuthShortHelp, 2},
      },
      empty_home(home));
}

TEST(CommandLine, UsageErrorsOnStandardErrorWithStatus2) {
  TempDir home;
  const std::string questions_file = home.write("q.json", kQuestions);
  const std::string missing = home.path() + "/missing.json";
  expect_rows(
      {
          {{"frob"}, "", usage_error("unrecognized subcommand 'frob'", "tolvane <COMMAND>"), 2},
          {{"--frob"}, "", usage_error("unexpected argument '--frob' found", "tolvane <COMMAND>"), 2},
          {{"filter", "Q", "--version"}, "", usage_error("unexpected argument '--version' found", kFilterUsage), 2},
          {{"map", "-q", kQuestions, "--threshold", "1"},
           "",
           usage_error("unexpected argument '--threshold' found", kMapUsage),
           2},
          {{"filter"}, "", usage_error("the following required arguments were not provided:\n  <QUESTION>", kFilterUsage), 2},
          {{"map"},
           "",
           usage_error("the following required arguments were not provided:\n"
                       "  <--questions <JSON>|--questions-file <FILE>>",
                       kMapUsage),
           2},
          {{"map", "-q", kQuestions, "-f", questions_file},
           "",
           usage_error("the argument '--questions <JSON>' cannot be used with '--questions-file <FILE>'", kMapUsage),
           2},
          {{"filter", "Q", "--model", ""},
           "",
           value_error("a value is required for '--model <MODEL>' but none was supplied"),
           2},
          {{"filter", "Q", "--max-time", "90"},
           "",
           value_error("invalid value '90' for '--max-time <DURATION|none>': needs a unit, for example 10s or 5m"),
           2},
          {{"filter", "   "}, "", value_error("invalid value '   ' for '<QUESTION>': the question is empty"), 2},
          {{"map", "-f", missing},
           "",
           value_error("invalid value '" + missing + "' for '--questions-file <FILE>': not found"),
           2},
          {{"map", "-q", "{"},
           "",
           value_error("invalid value '{' for '--questions <JSON>': not JSON: EOF while parsing an object at line 1 column 1"),
           2},
          {{"filter", "Q", "--max-tokens", "20E"},
           "",
           value_error("invalid value '20E' for '--max-tokens <COUNT|none>': not a count, for example 250k or 5M"),
           2},
          {{"filter", "\xc3\x28"}, "", usage_error("invalid UTF-8 was detected in one or more arguments", kFilterUsage), 2},
          {{"config", "get"},
           "",
           usage_error("the following required arguments were not provided:\n  <KEY>", "tolvane config get <KEY>"),
           2},
      },
      empty_home(home));
}

}  // namespace
