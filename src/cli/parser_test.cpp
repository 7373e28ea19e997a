/*
 * Tests parse_args against one fixed command tree: a root "tool" with a version and three
 * subcommands that cover positionals, defaults, an exclusive required group and nested
 * subcommands. Each case gives an argument list and checks either the whole ParseExit (status,
 * stream and exact text) or the values read back through Matches. The exit cases pin the exact
 * wording of help, usage and error texts, so any change to the generator's layout shows up here.
 * Most tests go through parse, which shares one tree built on first use; tests that change the
 * tree or pass widths build their own.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Used as a ValueParser directly, without the value_parser adapter, because it already returns
// std::any. from_chars reads digits from the start. The end check refuses trailing text, so "a" or
// "5x" is "not a level". "12" parses but fails the bound and is "too high". The value is stored as
// uint64_t, so get<uint64_t> finds it and get<std::string> reads as absent.
std::expected<std::any, std::string> parse_level(std::string_view text) {
  uint64_t level = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), level);
  if (error != std::errc() || end != text.data() + text.size()) return std::unexpected("not a level");
  if (level > 9) return std::unexpected("too high");
  return level;
}

// A tree shaped like a small real tool: a command with positionals and
// options, one with an exclusive required group, and one with subcommands.
Command test_tree() {
  // The long about and the after long help differ from the short ones, so the texts of -h and
  // --help can be told apart.
  Command grep{.name = "grep", .about = "Find lines", .long_about = "Find lines\n\nLonger story.",
               .after_help = "Example:\n  tool grep x", .after_long_help = "Exit status:\n  0  found"};
  // The order here is both the help order and the positional order: pattern takes the first free
  // word, and files takes the rest. name is non_empty, so "--name=" and "--name ''" fail as if no
  // value were given. files keeps raw bytes, so it accepts bytes that the UTF-8 test refuses for
  // pattern.
  grep.args = {
      {.id = "pattern", .kind = ArgKind::Positional, .value_name = "PATTERN", .required = true, .help = "What to find"},
      {.id = "level", .long_name = "level", .value_name = "N", .default_text = "3", .parser = parse_level,
       .help = "How hard to look"},
      {.id = "files", .kind = ArgKind::Positional, .value_name = "FILES", .many = true, .raw_bytes = true,
       .help = "Where to look"},
      {.id = "quiet", .kind = ArgKind::Flag, .long_name = "quiet", .help = "Say less"},
      {.id = "name", .long_name = "name", .value_name = "NAME", .default_text = "anon", .non_empty = true,
       .help = "Who asks"},
  };
  Command pick{.name = "pick", .about = "Pick a source"};
  // A required group without multiple needs exactly one of text and path. Neither gives the
  // required error, shown as <--text <TEXT>|--path <PATH>>. Both give "cannot be used with",
  // naming the later one first.
  pick.groups = {{.id = "Source", .members = {"text", "path"}, .required = true, .multiple = false}};
  pick.args = {
      {.id = "text", .short_name = 't', .long_name = "text", .value_name = "TEXT", .help = "Inline"},
      {.id = "path", .short_name = 'p', .long_name = "path", .value_name = "PATH", .help = "From a file"},
      {.id = "loud", .kind = ArgKind::Flag, .short_name = 'l', .long_name = "loud"},
  };
  // With both flags set, "store" alone prints store's help to standard error with status 2, not a
  // missing-subcommand error.
  Command store{.name = "store", .about = "Manage the store", .subcommand_required = true, .help_when_no_args = true};
  store.subcommands = {
      Command{.name = "get", .about = "Get one",
              .args = {{.id = "key", .kind = ArgKind::Positional, .value_name = "KEY", .required = true}}},
      Command{.name = "list", .about = "List all"},
  };
  // Only the root has a version, so -V and --version are unexpected arguments under grep.
  Command root{.name = "tool", .version = "1.2.3", .about = "A test tool", .subcommand_required = true,
               .help_when_no_args = true};
  // The three commands are copied into the vector, so changes made to grep, pick or store after
  // this line do not reach the tree.
  root.subcommands = {grep, pick, store};
  return root;
}

// The static tree is built on the first call and shared by every test that calls this. A test that
// needs a changed tree builds its own with test_tree.
std::expected<Matches, ParseExit> parse(std::vector<std::string> args) {
  static const Command tree = test_tree();
  return parse_args(tree, args);
}

constexpr ParseExit::Stream Out = ParseExit::Stream::Out;
constexpr ParseExit::Stream Err = ParseExit::Stream::Err;

// The names are padded to the widest plus two spaces. "-V, --version" is 13 wide, so help texts
// start at column 2 + 13 + 2 = 17. Among the commands, "store" is 5 wide, so "grep" gets three
// spaces. help is listed after the declared subcommands.
const std::string kTopHelp =
    "A test tool\n"
    "\n"
    "Usage: tool <COMMAND>\n"
    "\n"
    "Options:\n"
    "  -h, --help     Print help\n"
    "  -V, --version  Print version\n"
    "\n"
    "Commands:\n"
    "  grep   Find lines\n"
    "  pick   Pick a source\n"
    "  store  Manage the store\n"
    "  help   Print this message or the help of the given subcommand(s)\n";

// The -h line is left out because its text differs between -h and --help, and each variant appends
// its own. A required positional shows as <PATTERN> and a many positional as [FILES]... in the
// usage. Option lines without a short name start with six spaces, where "-h, " would sit.
const std::string kGrepBody =
    "Usage: tool grep [OPTIONS] <PATTERN> [FILES]...\n"
    "\n"
    "Arguments:\n"
    "  <PATTERN>   What to find\n"
    "  [FILES]...  Where to look\n"
    "\n"
    "Options:\n"
    "      --level <N>    How hard to look [default: 3]\n"
    "      --quiet        Say less\n"
    "      --name <NAME>  Who asks [default: anon]\n";

// grep's --help says more than its -h, which says so.
const std::string kGrepShortHelp = "Find lines\n\n" + kGrepBody +
                                   "  -h, --help         Print help (see more with '--help')\n"
                                   "\nExample:\n  tool grep x\n";
// --help uses long_about and after_long_help, and its -h line drops the "(see more ...)" hint.
const std::string kGrepLongHelp = "Find lines\n\nLonger story.\n\n" + kGrepBody +
                                  "  -h, --help         Print help\n"
                                  "\nExit status:\n  0  found\n";

const std::string kStoreHelp =
    "Manage the store\n"
    "\n"
    "Usage: tool store <COMMAND>\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n"
    "\n"
    "Commands:\n"
    "  get   Get one\n"
    "  list  List all\n"
    "  help  Print this message or the help of the given subcommand(s)\n";

// A usage error repeats the command's usage line. A value error (see value_error) has no usage
// line.
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

std::string value_error(const std::string& message) {
  return "error: " + message + "\n\nFor more information, try '--help'.\n";
}

struct ExitCase {
  std::vector<std::string> args;
  ParseExit expected;
};

TEST(Parser, ExitsWithHelpVersionAndErrors) {
  // The required exclusive group shows in the usage as one required choice.
  const std::string grep_usage = "tool grep [OPTIONS] <PATTERN> [FILES]...";
  const std::string pick_usage = "tool pick [OPTIONS] <--text <TEXT>|--path <PATH>>";
  // The cases run in order against the shared tree. Note that "help grep" gives the long help, the
  // same as "grep --help". In "-l" followed by a non-ASCII character, the valid flag l is consumed
  // and the rest of the cluster is reported as one unit.
  const std::vector<ExitCase> cases = {
      {{}, {2, Err, kTopHelp}},
      {{"--help"}, {0, Out, kTopHelp}},
      {{"help"}, {0, Out, kTopHelp}},
      {{"-V"}, {0, Out, "tool 1.2.3\n"}},
      {{"--version"}, {0, Out, "tool 1.2.3\n"}},
      {{"grep", "-h"}, {0, Out, kGrepShortHelp}},
      {{"grep", "x", "--level", "4", "--help"}, {0, Out, kGrepLongHelp}},
      {{"help", "grep"}, {0, Out, kGrepLongHelp}},
      {{"store"}, {2, Err, kStoreHelp}},
      {{"store", "help"}, {0, Out, kStoreHelp}},
      {{"help", "store"}, {0, Out, kStoreHelp}},
      {{"help", "store", "list"}, {0, Out, "List all\n\nUsage: tool store list\n\nOptions:\n  -h, --help  Print help\n"}},
      {{"help", "nope"}, {2, Err, usage_error("unrecognized subcommand 'nope'", "tool <COMMAND>")}},
      {{"nope"}, {2, Err, usage_error("unrecognized subcommand 'nope'", "tool <COMMAND>")}},
      {{"store", "nope"}, {2, Err, usage_error("unrecognized subcommand 'nope'", "tool store <COMMAND>")}},
      {{"--nope"}, {2, Err, usage_error("unexpected argument '--nope' found", "tool <COMMAND>")}},
      {{"grep", "--version"}, {2, Err, usage_error("unexpected argument '--version' found", grep_usage)}},
      {{"grep", "-V"}, {2, Err, usage_error("unexpected argument '-V' found", grep_usage)}},
      {{"grep", "x", "--nope=3"}, {2, Err, usage_error("unexpected argument '--nope' found", grep_usage)}},
      {{"grep", "x", "--quiet=yes"},
       {2, Err, usage_error("unexpected value 'yes' for '--quiet' found; no more were expected", grep_usage)}},
      {{"store", "list", "extra"},
       {2, Err, usage_error("unexpected argument 'extra' found", "tool store list")}},
      {{"grep"},
       {2, Err, usage_error("the following required arguments were not provided:\n  <PATTERN>", grep_usage)}},
      {{"pick"},
       {2, Err,
        usage_error("the following required arguments were not provided:\n  <--text <TEXT>|--path <PATH>>",
                    pick_usage)}},
      {{"pick", "-p", "a", "--text", "b"},
       {2, Err, usage_error("the argument '--path <PATH>' cannot be used with '--text <TEXT>'", pick_usage)}},
      {{"pick", "-x"}, {2, Err, usage_error("unexpected argument '-x' found", pick_usage)}},
      {{"pick", "-l\xc3\xa9"}, {2, Err, usage_error("unexpected argument '-\xc3\xa9' found", pick_usage)}},
      {{"grep", "x", "--level", "12"}, {2, Err, value_error("invalid value '12' for '--level <N>': too high")}},
      {{"grep", "x", "--level=a"}, {2, Err, value_error("invalid value 'a' for '--level <N>': not a level")}},
      {{"grep", "x", "--level"},
       {2, Err, value_error("a value is required for '--level <N>' but none was supplied")}},
      {{"grep", "x", "--level", "--quiet"},
       {2, Err, value_error("a value is required for '--level <N>' but none was supplied")}},
      {{"grep", "x", "--name="}, {2, Err, value_error("a value is required for '--name <NAME>' but none was supplied")}},
      {{"grep", "x", "--name", ""},
       {2, Err, value_error("a value is required for '--name <NAME>' but none was supplied")}},
      {{"grep", "\xff"}, {2, Err, usage_error("invalid UTF-8 was detected in one or more arguments", grep_usage)}},
      {{"grep", "x", "--name", "a\xc0\xafz"},
       {2, Err, usage_error("invalid UTF-8 was detected in one or more arguments", grep_usage)}},
      {{"\xed\xa0\x80"}, {2, Err, usage_error("invalid UTF-8 was detected in one or more arguments", "tool <COMMAND>")}},
      // A help or a refusal ends the parse where it stands, left to right.
      {{"grep", "--level", "12", "-h"}, {2, Err, value_error("invalid value '12' for '--level <N>': too high")}},
      {{"grep", "-h", "--level", "12"}, {0, Out, kGrepShortHelp}},
  };
  // Brackets make empty arguments visible in failure output, for example "[] " for the empty value
  // given to --name.
  for (const ExitCase& test : cases) {
    std::string shown;
    for (const std::string& arg : test.args) shown += "[" + arg + "] ";
    auto result = parse(test.args);
    // ASSERT stops the test here, because reading error() from a success would not be valid.
    ASSERT_FALSE(result.has_value()) << shown;
    EXPECT_EQ(result.error().status, test.expected.status) << shown;
    EXPECT_EQ(result.error().stream, test.expected.stream) << shown;
    EXPECT_EQ(result.error().text, test.expected.text) << shown;
  }
}

// Uses EXPECT because ASSERT cannot return a value from a function like this. A failed parse, or a
// different subcommand, yields a static empty Matches, so the returned reference stays valid.
const Matches& grep_matches(const std::expected<Matches, ParseExit>& result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().text);
  static const Matches empty;
  if (!result || result->subcommand_name() != "grep") return empty;
  return *result->subcommand();
}

// Returns an empty vector when the argument has no values. any_cast by value throws if a value is
// not a std::string.
std::vector<std::string> strings(const Matches& matches, std::string_view id) {
  std::vector<std::string> out;
  if (const auto* values = matches.values(id)) {
    for (const std::any& value : *values) out.push_back(std::any_cast<std::string>(value));
  }
  return out;
}

// An absent option gets its default, parsed into uint64_t 3, and typed stays false. An absent flag
// still has a false value. An absent many positional has no entry at all, so values gives nullptr.
TEST(Parser, DefaultsGoThroughTheValueParser) {
  auto result = parse({"grep", "x"});
  const Matches& grep = grep_matches(result);
  ASSERT_NE(grep.get<uint64_t>("level"), nullptr);
  EXPECT_EQ(*grep.get<uint64_t>("level"), 3u);
  EXPECT_FALSE(grep.typed("level"));
  EXPECT_EQ(*grep.get<std::string>("name"), "anon");
  EXPECT_EQ(*grep.get<bool>("quiet"), false);
  EXPECT_EQ(grep.values("files"), nullptr);
  EXPECT_EQ(grep.get<std::string>("level"), nullptr);  // wrong type reads as absent
}

// In the third case, "--level 1 --level 2" reads back as 2 through get, which returns the first
// value, so a repeated option keeps only the last. After "--", words that look like options become
// positionals. A lone "-" is a positional, and "x=y" after --name is kept whole as the value.
TEST(Parser, ValueForms) {
  struct Case {
    std::vector<std::string> args;
    uint64_t level;
    std::string name;
    bool quiet;
    std::string pattern;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {{"grep", "p", "--level", "5"}, 5, "anon", false, "p", {}},
      {{"grep", "--level=5", "p", "a", "b"}, 5, "anon", false, "p", {"a", "b"}},
      {{"grep", "p", "a", "--quiet", "b", "--level", "1", "--level", "2"}, 2, "anon", true, "p", {"a", "b"}},
      {{"grep", "--", "-p", "--quiet", "-"}, 3, "anon", false, "-p", {"--quiet", "-"}},
      {{"grep", "-", "--name", "x=y"}, 3, "x=y", false, "-", {}},
      {{"grep", "p", "\xff\xfe", "--name", "\xc3\xa9"}, 3, "\xc3\xa9", false, "p", {"\xff\xfe"}},
  };
  for (const Case& test : cases) {
    auto result = parse(test.args);
    const Matches& grep = grep_matches(result);
    ASSERT_NE(grep.get<uint64_t>("level"), nullptr);
    EXPECT_EQ(*grep.get<uint64_t>("level"), test.level) << test.args[1];
    EXPECT_EQ(*grep.get<std::string>("name"), test.name);
    EXPECT_EQ(*grep.get<bool>("quiet"), test.quiet);
    EXPECT_EQ(*grep.get<std::string>("pattern"), test.pattern);
    EXPECT_EQ(strings(grep, "files"), test.files);
  }
}

// "-ta b" keeps the rest of the word, space included, as the value, and "-t=a" drops the '='. In
// "-lt -", the flag l is set and t takes the next word "-", whereas "--level --quiet" in the exit
// cases is refused as a missing value.
TEST(Parser, ShortOptionsAndGroups) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    bool loud;
  };
  const std::vector<Case> cases = {
      {{"pick", "-t", "a"}, "a", false},
      {{"pick", "-ta b"}, "a b", false},
      {{"pick", "-t=a"}, "a", false},
      {{"pick", "-lt", "-"}, "-", true},
      {{"pick", "-ltx"}, "x", true},
      {{"pick", "--text", "a", "--text", "b"}, "b", false},
  };
  for (const Case& test : cases) {
    auto result = parse(test.args);
    ASSERT_TRUE(result.has_value()) << test.args[1];
    const Matches& pick = *result->subcommand();
    EXPECT_EQ(*pick.get<std::string>("text"), test.text) << test.args[1];
    EXPECT_EQ(*pick.get<bool>("loud"), test.loud);
    EXPECT_EQ(pick.values("path"), nullptr);
  }
}

// Each level's Matches holds the next level's, so "k" is two subcommand() steps down from the
// root.
TEST(Parser, NestedSubcommand) {
  auto result = parse({"store", "get", "k"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->subcommand_name(), "store");
  const Matches& store = *result->subcommand();
  EXPECT_EQ(store.subcommand_name(), "get");
  EXPECT_EQ(*store.subcommand()->get<std::string>("key"), "k");
}

// Builds its own tree so the shared static one stays untouched. The default goes through
// parse_level during the parse and fails with the same message a typed "77" would.
TEST(Parser, DefaultRefusedByItsParserIsAValueError) {
  Command root = test_tree();
  root.find_subcommand("grep")->find_long("level")->default_text = "77";
  auto result = parse_args(root, std::vector<std::string>{"grep", "x"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, value_error("invalid value '77' for '--level <N>': too high"));
}

// At width 45 the 47-column usage breaks, and the continuation is indented 7 to sit under the text
// after "Usage: ". "--name <NAME>  Who asks [default: anon]" is exactly 45 columns and stays on
// one line. At width 40 the help texts go below their names, indented 10. A width applies only to
// its own stream: err=45 leaves the -h help on Out unwrapped, and out=20 leaves store's help on
// Err unwrapped.
TEST(Parser, HelpWrapsAtTheWidthOfItsStream) {
  const std::string grep_head =
      "Find lines\n"
      "\n"
      "Usage: tool grep [OPTIONS] <PATTERN>\n"
      "       [FILES]...\n"
      "\n"
      "Arguments:\n"
      "  <PATTERN>   What to find\n"
      "  [FILES]...  Where to look\n"
      "\n"
      "Options:\n";
  const std::string grep_example = "\nExample:\n  tool grep x\n";
  const std::string grep_at_45 = grep_head +
      "      --level <N>    How hard to look\n"
      "                     [default: 3]\n"
      "      --quiet        Say less\n"
      "      --name <NAME>  Who asks [default: anon]\n"
      "  -h, --help         Print help (see more\n"
      "                     with '--help')\n" +
      grep_example;
  // Too narrow for help texts beside the names: they go under them.
  const std::string grep_at_40 = grep_head +
      "      --level <N>\n"
      "          How hard to look [default: 3]\n"
      "      --quiet\n"
      "          Say less\n"
      "      --name <NAME>\n"
      "          Who asks [default: anon]\n"
      "  -h, --help\n"
      "          Print help (see more with\n"
      "          '--help')\n" +
      grep_example;
  // A local tree, because the widths are passed to parse_args directly and parse has no way to
  // take them.
  const Command tree = test_tree();
  const std::vector<std::string> short_help = {"grep", "-h"};
  struct Case {
    HelpWidths widths;
    std::vector<std::string> args;
    ParseExit expected;
  };
  const std::vector<Case> cases = {
      {{.out = 45}, short_help, {0, Out, grep_at_45}},
      {{.out = 40}, short_help, {0, Out, grep_at_40}},
      {{.out = 120}, short_help, {0, Out, kGrepShortHelp}},
      {{.err = 45}, short_help, {0, Out, kGrepShortHelp}},
      {{.out = 20}, {"store"}, {2, Err, kStoreHelp}},
      {{.err = 40},
       {"store"},
       {2, Err,
        "Manage the store\n\nUsage: tool store <COMMAND>\n\nOptions:\n  -h, --help  Print help\n\nCommands:\n"
        "  get   Get one\n  list  List all\n  help  Print this message or the help\n"
        "        of the given subcommand(s)\n"}},
  };
  for (const Case& c : cases) {
    auto result = parse_args(tree, c.args, c.widths);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.expected.status);
    EXPECT_EQ(result.error().stream, c.expected.stream);
    EXPECT_EQ(result.error().text, c.expected.text);
  }
}

}  // namespace
