/*
 * Tests parse_cli and apply_setting_defaults end to end. The cases cover the built-in defaults
 * with a null or empty settings list, typed values with their units, the Cli shape of each
 * command, and which settings entries become defaults under each provider. They also check help
 * showing the file's values as defaults and read_shared_args on an empty Matches. Most cases go
 * through parsed(), which records a failed parse and returns an empty Cli so that the test can
 * carry on.
 */
#include "cli/parse_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_tree.h"

namespace {

// Short names for the three scopes, used in the settings tables below.
constexpr SettingScope Top = SettingScope::TopLevel;
constexpr SettingScope OpenRouter = SettingScope::OpenRouter;
constexpr SettingScope Kestrin = SettingScope::Kestrin;

// Parses with the default widths, so no help is wrapped. A failure is recorded with the exit's
// text.
Cli parsed(const std::vector<SettingEntry>* entries, std::vector<std::string> args) {
  auto cli = parse_cli(entries, args);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  return cli ? std::move(*cli) : Cli{};
}

TEST(ParseCommandLine, BuiltInDefaults) {
  const std::vector<SettingEntry> empty;
  // A null list (no usable settings file) and an empty list must both give the same built-in
  // defaults.
  for (const std::vector<SettingEntry>* entries : {static_cast<const std::vector<SettingEntry>*>(nullptr), &empty}) {
    Cli cli = parsed(entries, {"filter", "Is it?"});
    const auto& filter = std::get<FilterArgs>(cli.command);
    // A plain question becomes a one-question set under the key "match", with type noul.
    EXPECT_EQ(filter.question.json, R"({"match":{"instructions":"Is it?","type":"noul"}})");
    EXPECT_EQ(filter.threshold, 0.5);
    EXPECT_TRUE(filter.run_args.files.empty());
    EXPECT_FALSE(filter.run_args.read_files);
    const Settings& settings = filter.run_args.settings;
    EXPECT_EQ(settings.model, "zenth-latest");
    EXPECT_EQ(settings.concurrency, 100u);
    EXPECT_EQ(settings.request_timeout, (Duration{10, 0}));
    EXPECT_EQ(settings.max_cost, std::nullopt);
    EXPECT_EQ(settings.max_tokens, std::nullopt);
    EXPECT_EQ(settings.max_time, std::nullopt);
  }
}

TEST(ParseCommandLine, TypedValues) {
  // Positionals mix freely with options, "-" is kept as a file name, "--threshold=0.75" uses the
  // attached form, and "+8" is accepted as a count.
  Cli cli = parsed(nullptr, {"filter", "q", "a.log", "--read-files", "-", "\xff.log", "--threshold=0.75", "--model",
                             "m", "--concurrency", "+8", "--request-timeout", "1m", "--max-cost", "0.5",
                             "--max-tokens", "250k", "--max-time", "1h30m"});
  const auto& filter = std::get<FilterArgs>(cli.command);
  EXPECT_EQ(filter.threshold, 0.75);
  // File names come back in the order given and exactly as typed.
  EXPECT_EQ(filter.run_args.files, (std::vector<std::string>{"a.log", "-", "\xff.log"}));
  EXPECT_TRUE(filter.run_args.read_files);
  const Settings& settings = filter.run_args.settings;
  EXPECT_EQ(settings.model, "m");
  EXPECT_EQ(settings.concurrency, 8u);
  // 1m is 60 seconds.
  EXPECT_EQ(settings.request_timeout, (Duration{60, 0}));
  // 0.5 becomes 500,000,000, so one dollar is 1,000,000,000 units.
  EXPECT_EQ(settings.max_cost, Dollars{500'000'000});
  // The k suffix multiplies by 1,000: 250k is 250,000.
  EXPECT_EQ(settings.max_tokens, 250'000u);
  // 1h30m is 3,600 + 1,800 = 5,400 seconds.
  EXPECT_EQ(settings.max_time, (Duration{5400, 0}));
}

TEST(ParseCommandLine, Commands) {
  // The word after the -q value is taken as a file.
  Cli map = parsed(nullptr, {"map", "-q", R"({"a": {"type": "noul", "instructions": "A?"}})", "x"});
  const auto& map_args = std::get<MapArgs>(map.command);
  ASSERT_TRUE(map_args.source.inline_set.has_value());
  EXPECT_EQ(map_args.source.inline_set->json, R"({"a": {"type": "noul", "instructions": "A?"}})");
  EXPECT_FALSE(map_args.source.file.has_value());
  EXPECT_EQ(map_args.run_args.files, std::vector<std::string>{"x"});

  using Config = ConfigCommand;
  const auto config = [](std::vector<std::string> args) { return std::get<Config>(parsed(nullptr, args).command); };
  EXPECT_TRUE(std::holds_alternative<Config::List>(config({"config", "list"}).value));
  EXPECT_TRUE(std::holds_alternative<Config::Path>(config({"config", "path"}).value));
  EXPECT_EQ(std::get<Config::Get>(config({"config", "get", "model"}).value).key, "model");
  // Key names are not checked at parse time, so a misspelled key is passed through as typed.
  EXPECT_EQ(std::get<Config::Unset>(config({"config", "unset", "modle"}).value).key, "modle");
  // A dotted, section-qualified key is also passed through unchanged.
  Config set = config({"config", "set", "openrouter.max-cost", "0.5"});
  EXPECT_EQ(std::get<Config::Set>(set.value).key, "openrouter.max-cost");
  EXPECT_EQ(std::get<Config::Set>(set.value).value, "0.5");

  EXPECT_EQ(std::get<AuthCommand>(parsed(nullptr, {"auth", "set-key"}).command), AuthCommand::SetKey);
  EXPECT_EQ(std::get<AuthCommand>(parsed(nullptr, {"auth", "remove-key"}).command), AuthCommand::RemoveKey);
}

TEST(ParseCommandLine, SettingsBecomeDefaultsOfTheActiveProvider) {
  struct Case {
    const char* name;
    std::vector<SettingEntry> entries;
    std::vector<std::string> extra_args;
    std::string model;
    uint64_t concurrency;
  };
  // With no provider entry, the OpenRouter section is the active one. Only the exact text
  // "kestrin" selects Kestrin; "Kestrin" leaves OpenRouter active, so the Kestrin concurrency of 7
  // is ignored. provider and base-url never change an option default, and a typed --model beats
  // both the section and the top level.
  const std::vector<Case> cases = {
      {"section beats top level", {{"model", "top", Top}, {"model", "sect", OpenRouter}}, {}, "sect", 100},
      {"section first in the file", {{"model", "sect", OpenRouter}, {"model", "top", Top}}, {}, "sect", 100},
      {"kestrin ignores the openrouter section",
       {{"provider", "kestrin", Top}, {"model", "top", Top}, {"model", "sect", OpenRouter}},
       {},
       "top",
       100},
      {"other section ignored", {{"concurrency", "7", Kestrin}}, {}, "zenth-latest", 100},
      {"own section applied", {{"concurrency", "7", Kestrin}, {"provider", "kestrin", Top}}, {}, "zenth-latest", 7},
      {"provider openrouter", {{"provider", "openrouter", Top}, {"concurrency", "7", OpenRouter}}, {}, "zenth-latest", 7},
      {"provider is case-sensitive", {{"provider", "Kestrin", Top}, {"concurrency", "7", Kestrin}}, {}, "zenth-latest", 100},
      {"command line beats the file",
       {{"model", "top", Top}, {"model", "sect", OpenRouter}},
       {"--model", "typed"},
       "typed",
       100},
      {"settings-only keys", {{"base-url", "https://example.com", Top}, {"provider", "openrouter", Top}}, {}, "zenth-latest", 100},
  };
  for (const Case& test : cases) {
    const std::vector<std::vector<std::string>> command_lines = {
        {"filter", "q"}, {"map", "-q", R"({"a":{"type":"noul","instructions":"A"}})"}};
    // Each case runs once for filter and once for map, with the case's extra arguments added at
    // the end.
    for (std::vector<std::string> args : command_lines) {
      const std::string command = args.front();
      args.insert(args.end(), test.extra_args.begin(), test.extra_args.end());
      Cli cli = parsed(&test.entries, args);
      // Picks run_args from whichever alternative has that member, and gives null for config and
      // auth.
      const RunArgs* run_args = std::visit(
          [](const auto& value) -> const RunArgs* {
            if constexpr (requires { value.run_args; }) return &value.run_args;
            return nullptr;
          },
          cli.command);
      ASSERT_NE(run_args, nullptr) << test.name;
      EXPECT_EQ(run_args->settings.model, test.model) << test.name << " " << command;
      EXPECT_EQ(run_args->settings.concurrency, test.concurrency) << test.name << " " << command;
    }
  }
}

TEST(ParseCommandLine, HelpShowsTheFileValues) {
  // max-time comes from the top level, and model comes from the OpenRouter section, which is
  // active because no provider is set.
  const std::vector<SettingEntry> entries = {{"max-time", "90s", Top}, {"model", "zenth-1.13", OpenRouter}};
  const Command plain = cli_command();
  const Command tree = apply_setting_defaults(cli_command(), entries);
  ASSERT_EQ(tree.subcommands.size(), 4u);
  for (const char* name : {"filter", "map"}) {
    const Command& command = *tree.find_subcommand(name);
    std::vector<std::string> defaults;
    // "-" marks an arg with no default. The eight shared entries are FILES, --read-files, model,
    // concurrency, request-timeout, max-cost, max-tokens and max-time.
    for (const Arg& arg : command.args) defaults.push_back(arg.default_text.value_or("-"));
    std::vector<std::string> expected = {"-", "-", "zenth-1.13", "100", "10s", "none", "none", "90s"};
    // filter: QUESTION and --threshold; map: -q and -f.
    expected.insert(expected.begin(), {"-", std::string(name) == "filter" ? "0.5" : "-"});
    EXPECT_EQ(defaults, expected) << name;
  }
  auto help = parse_args(tree, std::vector<std::string>{"filter", "-h"});
  ASSERT_FALSE(help.has_value());
  // The file's 90s takes the place of the built-in default in the help line.
  EXPECT_NE(help.error().text.find("--max-time <DURATION|none>    Stop the run once it has taken this long, e.g. 90s, "
                                   "10m or 1h30m [default: 90s]\n"),
            std::string::npos);
  // config and auth have no option whose long name matches these keys, so their help must not
  // change at all.
  for (const char* name : {"config", "auth"}) {
    auto with_file = parse_args(tree, std::vector<std::string>{name, "--help"});
    auto without = parse_args(plain, std::vector<std::string>{name, "--help"});
    EXPECT_EQ(with_file.error(), without.error()) << name;
  }
}

TEST(ParseCommandLine, ReadingErrors) {
  // FILES may be absent, so the first required id, read_files, is the one the error names.
  auto run_args = read_shared_args(Matches{});
  ASSERT_FALSE(run_args.has_value());
  EXPECT_EQ(run_args.error(), "the following required argument was not provided: read_files");
}

}  // namespace
