// The settings file through the built binary: where it is looked for, how
// its values become the defaults of filter and map (shown in their help and
// sent with the requests), and how a broken file stops only the commands that
// need it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "help_texts.h"
#include "mock_service.h"
#include "process.h"

namespace {

// `text` with the default mark of `--{option}` showing `value` instead.
std::string with_default(std::string text, const std::string& option, const std::string& value) {
  // Looks for the option's line in the help, which starts with six spaces and `--option `, and
  // then for the first `[default: ` mark and its closing `]` at or after that line. If the line is
  // missing, `find` from `npos` also gives `npos`, so one check covers all three searches.
  size_t line = text.find("      --" + option + " ");
  size_t open = text.find("[default: ", line);
  size_t close = text.find("]\n", open);
  if (line == std::string::npos || open == std::string::npos || close == std::string::npos) {
    ADD_FAILURE() << "no default mark for --" << option;
    return text;
  }
  // The replaced span runs from the mark's start through `]` but not the newline after it. For
  // example, `[default: 8]\n` with value `3` becomes `[default: 3]\n`.
  return text.replace(open, close + 1 - open, "[default: " + value + "]");
}

// Starts from the built-in short help of filter, so an empty map gives that help unchanged and
// each entry rewrites only its own option's mark.
std::string filter_help_with(const std::map<std::string, std::string>& defaults) {
  std::string help = kFilterShortHelp;
  for (const auto& [option, value] : defaults) help = with_default(help, option, value);
  return help;
}

ProcessOptions with_env(std::map<std::string, std::string> env, std::string cwd = {}) {
  ProcessOptions options;
  options.env = std::move(env);
  options.cwd = std::move(cwd);
  return options;
}

// The model default in `filter -h` shows which settings file was read. The order these cases
// establish is `TOLVANE_CONFIG`, then an absolute `XDG_CONFIG_HOME`, then `$HOME/.config`, and
// otherwise the built-in model.
TEST(SettingsFile, FoundThroughTheEnvironment) {
  TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string xdg = dir.path() + "/xdg";
  dir.write("home/.config/tolvane/config.toml", "model = \"home-model\"\n");
  dir.write("xdg/tolvane/config.toml", "model = \"xdg-model\"\n");
  const std::string named = dir.write("named.toml", "model = \"named-model\"\n");
  // The home directory must exist, so the case that uses it tests a home with no settings file.
  dir.write("empty-home/.keep", "");

  struct Case {
    std::string name;
    ProcessOptions options;
    std::string model;
  };
  // The relative cases run with the temporary directory as working directory. There `xdg/` really
  // exists, so ignoring it is what is checked, and `named.toml` resolves against it. A named file
  // that is missing does not fall back to the home file.
  const std::vector<Case> cases = {
      {"home", with_env({{"HOME", home}}), "home-model"},
      {"xdg", with_env({{"HOME", home}, {"XDG_CONFIG_HOME", xdg}}), "xdg-model"},
      {"relative xdg is ignored", with_env({{"HOME", home}, {"XDG_CONFIG_HOME", "xdg"}}, dir.path()), "home-model"},
      {"empty xdg is ignored", with_env({{"HOME", home}, {"XDG_CONFIG_HOME", ""}}), "home-model"},
      {"named file first", with_env({{"HOME", home}, {"XDG_CONFIG_HOME", xdg}, {"TOLVANE_CONFIG", named}}),
       "named-model"},
      {"relative named file", with_env({{"HOME", home}, {"TOLVANE_CONFIG", "named.toml"}}, dir.path()),
       "named-model"},
      {"empty named file is ignored", with_env({{"HOME", home}, {"TOLVANE_CONFIG", ""}}), "home-model"},
      {"no file", with_env({{"HOME", dir.path() + "/empty-home"}}), "zenth-latest"},
      {"named file missing", with_env({{"HOME", home}, {"TOLVANE_CONFIG", dir.path() + "/none.toml"}}),
       "zenth-latest"},
  };
  for (const Case& test : cases) {
    ProcessResult result = run_tolvane({"filter", "-h"}, test.options);
    EXPECT_EQ(result.out, filter_help_with({{"model", test.model}})) << test.name;
    EXPECT_EQ(result.err, "") << test.name;
    EXPECT_EQ(result.status, 0) << test.name;
  }
}

// `provider_line` is placed before the settings, so `provider` stays a top-level key. Placed after
// `[kestrin]`, it would belong to that table.
struct ProviderCase {
  const char* name;
  std::string provider_line;
  std::string model;
  std::string concurrency;
  friend void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.name; }
};

class ActiveProvider : public testing::TestWithParam<ProviderCase> {};

// A provider's table overrides the top-level values for that provider only, and any key it leaves
// out falls back to the top level. Kestrin, for example, takes `top-model` but concurrency 3.
TEST_P(ActiveProvider, ItsValuesBecomeTheDefaults) {
  const ProviderCase& c = GetParam();
  const std::string settings = R"(model = "top-model"
concurrency = 8
request-timeout = "20s"
max-cost = 0.5
max-tokens = "250k"
max-time = "1h30m"
base-url = "http://127.0.0.1:9"

[openrouter]
model = "openrouter-model"

[kestrin]
concurrency = 3
)";
  TempDir dir;
  const std::string path = dir.write("config.toml", c.provider_line + settings);
  ProcessOptions options = with_env({{"TOLVANE_CONFIG", path}});
  // Every top-level value except `base-url` has an option in filter's help, so all of these must
  // appear as its defaults.
  const std::map<std::string, std::string> defaults = {{"request-timeout", "20s"}, {"max-cost", "0.5"},
                                                        {"max-tokens", "250k"},      {"max-time", "1h30m"},
                                                        {"model", c.model},          {"concurrency", c.concurrency}};

  ProcessResult filter = run_tolvane({"filter", "-h"}, options);
  EXPECT_EQ(filter.out, filter_help_with(defaults));
  EXPECT_EQ(filter.status, 0);
  // The help of commands without options does not change with the file.
  ProcessResult config = run_tolvane({"help", "config"}, options);
  EXPECT_EQ(config.out, kConfigLongHelp);
  ProcessResult auth = run_tolvane({"auth", "set-key", "--help"}, options);
  EXPECT_EQ(auth.out, kSetKeyLongHelp);
}

// `NoneNamed` matches the openrouter case, so openrouter is the provider when the file names none.
INSTANTIATE_TEST_SUITE_P(
    SettingsFile, ActiveProvider,
    testing::Values(ProviderCase{"NoneNamed", "", "openrouter-model", "8"},
                    ProviderCase{"OpenRouter", "provider = \"openrouter\"\n", "openrouter-model", "8"},
                    ProviderCase{"Kestrin", "provider = \"kestrin\"\n", "top-model", "3"}),
    CaseName{});

// The file sets a model only under `[openrouter]` and names no provider, so `file-model` reaches
// the first request through the default provider. `--model` then overrides it for the second.
TEST(SettingsFile, RequestsCarryTheFileModelUnlessTheCommandLineNamesOne) {
  MockService service(answer_by_record([](const std::string&) { return R"({"match":{"type":"noul","noul":0.9}})"; }));
  TempDir dir;
  const std::string path =
      dir.write("config.toml", "base-url = \"" + service.base_url() + "\"\n[openrouter]\nmodel = \"file-model\"\n");
  // The key lets the run send requests; without it the run would not reach the mock service.
  ProcessOptions options = with_env({{"TOLVANE_CONFIG", path}, {"OPENROUTER_API_KEY", "test-key"}});
  options.stdin_data = "a\n";

  ProcessResult from_file = run_tolvane({"filter", "Q"}, options);
  EXPECT_EQ(from_file.out, "a\n");
  EXPECT_EQ(from_file.status, 0);
  ProcessResult from_command_line = run_tolvane({"filter", "Q", "--model", "cli-model"}, options);
  EXPECT_EQ(from_command_line.out, "a\n");
  EXPECT_EQ(from_command_line.status, 0);

  // The questions object is sent with its keys in sorted order, which puts `instructions` before
  // `type`.
  const std::string questions = R"("questions":{"match":{"instructions":"Q","type":"noul"}}})";
  std::vector<MockRequest> requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"model":"file-model","state":"a",)" + questions);
  EXPECT_EQ(requests[1].body, R"({"model":"cli-model","state":"a",)" + questions);
}

// `value` is what is typed to `config set` and what `config get` prints back; `line` may instead
// hold that value quoted as a string.
struct AcceptedCase {
  const char* name;
  std::string key, value;
  std::string line;  // as the file and `config list` show it
  friend void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }
};

class WhatConfigSetAccepted : public testing::TestWithParam<AcceptedCase> {};

TEST_P(WhatConfigSetAccepted, ReadsBackUnchanged) {
  const AcceptedCase& c = GetParam();
  // The reply reports tokens and cost, because under `--max-cost` or `--max-tokens` a reply
  // missing either one ends the run.
  MockService service(answer_by_record([](const std::string&) { return R"({"match":{"type":"noul","noul":0.9}})"; },
                                       R"({"input_tokens":1,"output_tokens":1,"cost":0.01})"));
  const std::string base = "base-url = \"" + service.base_url() + "\"\n";
  TempDir dir;
  const std::string path = dir.write("config.toml", base);
  ProcessOptions options = with_env({{"TOLVANE_CONFIG", path}, {"OPENROUTER_API_KEY", "test-key"}});
  ProcessResult set = run_tolvane({"config", "set", c.key, c.value}, options);
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(set.status, 0);
  // `config set` keeps the existing lines and appends its own after them.
  EXPECT_EQ(read_file(path), base + c.line + "\n");

  ProcessResult get = run_tolvane({"config", "get", c.key}, options);
  EXPECT_EQ(get.out, c.value + "\n");
  EXPECT_EQ(get.status, 0);
  ProcessResult list = run_tolvane({"config", "list"}, options);
  // The leading newline makes the key match only at the start of a line, so a `openrouter.` or
  // `kestrin.` line is never taken. It also means the first listed line cannot match.
  const size_t line = list.out.find("\n" + c.key + " = ");
  ASSERT_NE(line, std::string::npos) << list.err;
  const size_t end = list.out.find_first_of("\n", line + 1);
  const std::string listed = list.out.substr(line + 1, end - line - 1);
  // This cuts a trailing `  #` comment and the spaces before it. With no comment, `find` gives
  // `npos`, the search covers the whole line, and the line is kept whole.
  EXPECT_EQ(listed.substr(0, listed.find_last_not_of(' ', listed.find("  #")) + 1), c.line);
  EXPECT_EQ(run_tolvane({"filter", "-h"}, options).out, filter_help_with({{c.key, c.value}}));

  // A real run proves the stored value is accepted at run time too, even a concurrency beyond 64
  // bits.
  options.stdin_data = "a\n";
  ProcessResult run = run_tolvane({"filter", "Q"}, options);
  EXPECT_EQ(run.out, "a\n");
  EXPECT_EQ(run.status, 0) << run.err;
}

// 9223372036854775808 is one past the largest signed 64-bit integer, which TOML integers cannot
// exceed, so that value is written as a string. The value just below it stays a number.
INSTANTIATE_TEST_SUITE_P(
    SettingsFile, WhatConfigSetAccepted,
    testing::Values(
        // Beyond 64 bits, or with more digits than a double keeps: kept as written.
        AcceptedCase{"TokensBeyond64Bits", "max-tokens", "18446744073709551615",
                     "max-tokens = \"18446744073709551615\""},
        AcceptedCase{"ConcurrencyBeyond64Bits", "concurrency", "18446744073709551615",
                     "concurrency = \"18446744073709551615\""},
        AcceptedCase{"ConcurrencyBeyondSigned64Bits", "concurrency", "9223372036854775808",
                     "concurrency = \"9223372036854775808\""},
        AcceptedCase{"CostWithMoreDigitsThanADouble", "max-cost", "18446744073.709551615",
                     "max-cost = \"18446744073.709551615\""},
        // Numbers that read back as typed stay numbers.
        AcceptedCase{"LargestSigned64BitConcurrency", "concurrency", "9223372036854775807",
                     "concurrency = 9223372036854775807"},
        AcceptedCase{"PlainCost", "max-cost", "0.25", "max-cost = 0.25"}),
    CaseName{});

// Runs tolvane with a standard input that never ends, so a command that read
// it would hang until the process runner's time-out instead of finishing.
ProcessResult run_with_endless_stdin(const TempDir& dir, const std::vector<std::string>& args, ProcessOptions options) {
  // Opening the FIFO for both reading and writing returns without waiting for another writer.
  // Because that write end stays open on descriptor 3 in tolvane as well, reads block forever
  // instead of reaching end of file.
  const std::string fifo = dir.path() + "/stdin";
  ::mkfifo(fifo.c_str(), 0600);
  // With `sh -c`, the first argument after the script becomes `$0`, which here is the binary, and
  // `$1` is the FIFO. `shift` drops the FIFO so that `$@` holds only tolvane's arguments.
  std::vector<std::string> sh_args = {"-c", "exec 3<>\"$1\" && shift && exec \"$0\" \"$@\" <&3", TOLVANE_BINARY, fifo};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_process("/bin/sh", sh_args, options);
}

// `error` is only the part after the path; the test adds the `tolvane: error: ` prefix and the
// path around it.
struct BrokenCase {
  const char* name;
  std::string content;
  std::string error;  // after "{path}: "
  friend void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }
};

class ABrokenFile : public testing::TestWithParam<BrokenCase> {};

// filter and map are given stdin that never ends, so a status of 2 with the message shows the file
// was rejected before any input was read.
TEST_P(ABrokenFile, StopsTheCommandsThatNeedIt) {
  const BrokenCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.write("config.toml", c.content);
  const ProcessOptions options = with_env({{"TOLVANE_CONFIG", path}, {"OPENROUTER_API_KEY", "test-key"}});
  // The message names the file by the exact path given in `TOLVANE_CONFIG`.
  const std::string message = "tolvane: error: " + path + ": " + c.error + "\n";

  ProcessResult filter = run_with_endless_stdin(dir, {"filter", "Q"}, options);
  EXPECT_EQ(filter.out, "");
  EXPECT_EQ(filter.err, message);
  EXPECT_EQ(filter.status, 2);
  ProcessResult map =
      run_with_endless_stdin(dir, {"map", "-q", R"({"a": {"type": "noul", "instructions": "A?"}})"}, options);
  EXPECT_EQ(map.err, message);
  EXPECT_EQ(map.status, 2);

  // Help and usage errors do not need the file: they go on with the built-in defaults.
  ProcessResult help = run_tolvane({"filter", "-h"}, options);
  // Help shows the built-in defaults, not an error, even though the file is broken.
  EXPECT_EQ(help.out, kFilterShortHelp);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.status, 0);
  ProcessResult usage = run_tolvane({"map"}, options);
  EXPECT_EQ(usage.err, usage_error("the following required arguments were not provided:\n"
                                   "  <--questions <JSON>|--questions-file <FILE>>",
                                   "tolvane map [OPTIONS] <--questions <JSON>|--questions-file <FILE>> [FILES]..."));
  EXPECT_EQ(usage.status, 2);
}

// `TooManyDecimals` shows the limit checked on the decimal form of the value: 1e-10 is reported as
// 0.0000000001, which has ten decimals.
INSTANTIATE_TEST_SUITE_P(
    SettingsFile, ABrokenFile,
    testing::Values(
        BrokenCase{"NotToml", "model = \n",
                   "TOML parse error at line 1, column 9\n  |\n1 | model = \n  |         ^\n"
                   "Error while parsing key-value pair: expected value, saw '\\n'"},
        BrokenCase{"UnknownKey", "[defaults]\nmodel = \"m\"\n",
                   "unknown key `defaults`; the keys are base-url, concurrency, max-cost, max-time, max-tokens, model, "
                   "provider, request-timeout, and all but provider also as openrouter.<key> or kestrin.<key>"},
        BrokenCase{"AnArrayForOneValue", "model = [\"m\"]\n", "`model` needs a single value"},
        BrokenCase{"UnknownProvider", "provider = \"Kestrin\"\n",
                   "invalid value 'Kestrin' for `provider`: the providers are openrouter, kestrin"},
        BrokenCase{"ACostLimitForKestrin", "[kestrin]\nmax-cost = 1\n",
                   "invalid value '1' for `kestrin.max-cost`: Kestrin reports no cost; use kestrin.max-tokens"},
        BrokenCase{"TooManyDecimals", "max-cost = 1e-10\n",
                   "invalid value '0.0000000001' for `max-cost`: more than 9 decimals"},
        BrokenCase{"NotUtf8", "model = \"\xff\"\n", "stream did not contain valid UTF-8"}),
    CaseName{});

// A directory at the settings path passes lookup but fails to read. The OS error is reported with
// the path, still before stdin is touched.
TEST(SettingsFile, ASettingsPathThatCannotBeReadIsReportedWithIt) {
  TempDir dir;
  const std::string path = dir.path() + "/config.toml";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  ProcessResult result = run_with_endless_stdin(dir, {"filter", "Q"}, with_env({{"TOLVANE_CONFIG", path}}));
  EXPECT_EQ(result.err, "tolvane: error: " + path + ": Is a directory (os error 21)\n");
  EXPECT_EQ(result.status, 2);
}

// Without HOME the home is the account's; a user the account database does
// not know has none, which only the commands that need the file report.
TEST(SettingsFile, WithoutHomeTheAccountDecides) {
  constexpr uid_t kStranger = 54321;
  // Switching to an id needs root, and the id must have no account entry for the unknown-home
  // cases to mean anything.
  if (::geteuid() != 0 || ::getpwuid(kStranger) != nullptr) GTEST_SKIP() << "needs root and an id nobody has";
  const passwd* self = ::getpwuid(0);
  ASSERT_NE(self, nullptr);
  // The expected path comes from root's account entry, because these cases give no usable HOME.
  const std::string known = std::string(self->pw_dir) + "/.config/tolvane/config.toml\n";
  const std::string unknown = "tolvane: error: cannot find the user config directory: could not locate home directory\n";
  const std::string as_stranger = fmt::format("--reuid={0}", kStranger);
  // The group is switched to the unknown id too, and `--clear-groups` drops root's extra groups,
  // so nothing of root's identity remains.
  const std::string group = fmt::format("--regid={0}", kStranger);
  struct Case {
    std::vector<std::string> args;
    ProcessOptions options;
    ProcessResult expected;
  };
  // An empty HOME counts as none. For the stranger, even an absolute `XDG_CONFIG_HOME` does not
  // avoid the missing-home error, yet `filter -h` still works with the built-in defaults.
  const std::vector<Case> cases = {
      {{"config", "path"}, with_env({}), {known, "", 0}},
      {{"config", "path"}, with_env({{"HOME", ""}}), {known, "", 0}},
      {{"setpriv", as_stranger, group, "--clear-groups", TOLVANE_BINARY, "config", "path"}, with_env({}),
       {"", unknown, 2}},
      {{"setpriv", as_stranger, group, "--clear-groups", TOLVANE_BINARY, "config", "path"},
       with_env({{"XDG_CONFIG_HOME", "/tmp"}}),
       {"", unknown, 2}},
      {{"setpriv", as_stranger, group, "--clear-groups", TOLVANE_BINARY, "filter", "-h"}, with_env({}),
       {kFilterShortHelp, "", 0}},
  };
  for (const Case& test : cases) {
    // Stranger cases run `setpriv` itself, with the tolvane binary as one of its arguments, so
    // tolvane starts under the new ids.
    const bool through = test.args[0] == "setpriv";
    ProcessResult result =
        through ? run_process("/usr/bin/setpriv", {test.args.begin() + 1, test.args.end()}, test.options)
                : run_tolvane(test.args, test.options);
    // The last argument, `path` or `-h`, tells the failing case apart in the report.
    EXPECT_EQ(result.out, test.expected.out) << test.args.back();
    EXPECT_EQ(result.err, test.expected.err) << test.args.back();
    EXPECT_EQ(result.status, test.expected.status) << test.args.back();
  }
}

}  // namespace
