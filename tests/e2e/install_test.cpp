// The installed tree as `make install DESTDIR=... PREFIX=/usr` lays it out:
// each file in its place, the staged program, its manual through man, and the
// completions in the real shells, loaded from where each shell looks for
// them. What the completions and the manual must name is taken from the
// command tree, so an option added later cannot be left out of them. Every
// shell runs with HOME and its XDG folders in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/parser.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;

const std::string kVersionLine = "tolvane " TOLVANE_PROJECT_VERSION "\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : separator) + word;
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::ranges::sort(words);
  return words;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A word as a user types it: quoted only where the shell needs it.
std::string typed(const std::string& word) {
  const bool plain = std::ranges::all_of(word, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_.=/,").find(c) != std::string_view::npos;
  });
  return plain ? word : shell_quote(word);
}

// The command line before the cursor, the word under it left bare.
std::string typed_line(const std::vector<std::string>& words) {
  std::string line;
  for (size_t i = 0; i + 1 < words.size(); ++i) line += typed(words[i]) + " ";
  return line + words.back();
}

// ---- what the command tree says the files must name ----

struct TreeCommand {
  std::vector<std::string> path;  // behind "tolvane"
  const Command* command;
};

void walk(const Command& command, const std::vector<std::string>& path, std::vector<TreeCommand>& out) {
  out.push_back({path, &command});
  for (const Command& sub : command.subcommands) {
    std::vector<std::string> next = path;
    next.push_back(sub.name);
    walk(sub, next, out);
  }
}

const Command& tree() {
  static const Command root = cli_command();
  return root;
}

std::vector<TreeCommand> tree_commands() {
  std::vector<TreeCommand> commands;
  walk(tree(), {}, commands);
  return commands;
}

// The option words a command takes, with the parser's own help and version.
std::vector<std::string> option_words(const Command& command) {
  std::vector<std::string> words;
  for (const Arg& arg : command.args) {
    if (arg.kind == ArgKind::Positional) continue;
    if (arg.short_name != 0) words.push_back(std::string("-") + arg.short_name);
    words.push_back("--" + arg.long_name);
  }
  words.insert(words.end(), {"-h", "--help"});
  if (!command.version.empty()) words.insert(words.end(), {"-V", "--version"});
  return words;
}

std::vector<std::string> subcommand_words(const Command& command) {
  std::vector<std::string> words;
  for (const Command& sub : command.subcommands) words.push_back(sub.name);
  if (!words.empty()) words.emplace_back("help");
  return words;
}

// The keys of config get, set and unset: each key, and each but provider
// in the openrouter and kestrin sections.
std::vector<std::string> setting_keys() {
  std::vector<std::string> keys = config_keys();
  for (const char* section : {"openrouter", "kestrin"}) {
    for (const std::string& key : config_keys()) {
      if (key != "provider") keys.push_back(std::string(section) + "." + key);
    }
  }
  return keys;
}

const std::vector<std::string> kProviders = {"kestrin", "openrouter"};

// ---- the staged tree ----

// `cmake --install` of this build's tree into a stage, as `make install
// DESTDIR=<stage> PREFIX=<prefix>` runs it.
ProcessResult install_into(const std::string& stage, const std::string& prefix) {
  ProcessOptions options;
  options.env = {{"DESTDIR", stage}};
  options.timeout_seconds = 100;
  return run_process(TOLVANE_CMAKE, {"--install", TOLVANE_BUILD_DIR, "--prefix", prefix}, options);
}

// A staged `make install DESTDIR=<stage> PREFIX=/usr`: the same install
// rules, run for this build's tree.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    stage_ = dir_.path() + "/stage";
    ProcessResult result = install_into(stage_, "/usr");
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    // A home and XDG folders of the test's own, and a folder of files to complete.
    home_ = dir_.path() + "/home";
    work_ = dir_.path() + "/work";
    for (const std::string& folder : {home_, home_ + "/config", home_ + "/data", home_ + "/cache", work_}) {
      fs::create_directories(folder);
    }
    dir_.write("work/app.log", "");
    dir_.write("work/triage.json", "{}");
  }

  std::string usr() const { return stage_ + "/usr"; }

  // The environment of a shell that has the staged program on its PATH.
  ProcessOptions shell_options() const {
    ProcessOptions options;
    options.env = {{"PATH", usr() + "/bin:/usr/bin:/bin"},
                   {"HOME", home_},
                   {"XDG_CONFIG_HOME", home_ + "/config"},
                   {"XDG_DATA_HOME", home_ + "/data"},
                   {"XDG_CACHE_HOME", home_ + "/cache"},
                   {"XDG_DATA_DIRS", usr() + "/share"},
                   {"LC_ALL", "C.UTF-8"}};
    options.cwd = work_;
    options.timeout_seconds = 100;
    return options;
  }

  TempDir dir_;
  std::string stage_;
  std::string home_;
  std::string work_;
};

// Each file and folder below the stage: its type, mode and path.
std::vector<std::string> staged_entries(const std::string& stage) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(stage)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) != 0) ADD_FAILURE() << entry.path();
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
    const char* type = S_ISDIR(status.st_mode) ? "d" : S_ISREG(status.st_mode) ? "f" : "?";
    found.push_back(std::string(type) + " " + mode + " " + fs::relative(entry.path(), stage).string());
  }
  return sorted(found);
}

// zsh looks for functions in a folder that depends on the prefix.
TEST(Install, EachFileInItsPlaceUnderEachPrefix) {
  struct Case {
    std::string prefix;
    std::string zsh_folder;
  };
  for (const Case& test : {Case{"/usr", "zsh/vendor-completions"}, Case{"/usr/local", "zsh/site-functions"}}) {
    TempDir dir;
    ProcessResult installed = install_into(dir.path(), test.prefix);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    // Every folder on the way to each file is made, with mode 0755.
    const std::string root = test.prefix.substr(1);
    std::vector<std::string> expected;
    std::set<std::string> folders = {"usr", root};
    const std::vector<std::pair<std::string, std::string>> files = {
        {"bin/tolvane", "0755"},
        {"share/man/man1/tolvane.1.gz", "0644"},
        {"share/bash-completion/completions/tolvane", "0644"},
        {"share/" + test.zsh_folder + "/_tolvane", "0644"},
        {"share/fish/vendor_completions.d/tolvane.fish", "0644"},
        {"share/doc/tolvane/copyright", "0644"},
        {"share/doc/tolvane/changelog.gz", "0644"},
    };
    for (const auto& [file, mode] : files) {
      expected.push_back("f " + mode + " " + root + "/" + file);
      for (size_t slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        folders.insert(root + "/" + file.substr(0, slash));
      }
    }
    for (const std::string& path : folders) expected.push_back("d 0755 " + path);
    EXPECT_EQ(joined(staged_entries(dir.path()), "\n"), joined(sorted(expected), "\n")) << test.prefix;
  }
}

TEST_F(Installed, StagedProgramRuns) {
  ProcessResult result = run_process(usr() + "/bin/tolvane", {"--version"});
  EXPECT_EQ(result.out, kVersionLine);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// The Makefile hands DESTDIR and PREFIX to the same install rules, and makes
// the package in build/.
TEST(Makefile, InstallAndPackageRunTheBuildsRules) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"install", "DESTDIR=/some/stage", "PREFIX=/usr"},
       "DESTDIR=\"/some/stage\" cmake --install build --prefix \"/usr\""},
      {{"install"}, "DESTDIR=\"\" cmake --install build --prefix \"/usr/local\""},
      {{"package"}, "cd build && cpack -G DEB"},
  };
  for (const Case& test : cases) {
    std::vector<std::string> args = {"-n", "-s", "-C", TOLVANE_SOURCE_DIR};
    args.insert(args.end(), test.args.begin(), test.args.end());
    ProcessResult result = run_process("/usr/bin/make", args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::vector<std::string> lines = lines_of(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), test.line);
  }
}

// A file of Debian's control syntax: paragraphs of "Name: value" fields; a
// line that starts with a space continues the value (" ." an empty line).
using Paragraph = std::vector<std::pair<std::string, std::string>>;
std::vector<Paragraph> control_paragraphs(const std::string& text) {
  std::vector<Paragraph> paragraphs(1);
  for (const std::string& line : lines_of(text)) {
    if (line.empty()) {
      if (!paragraphs.back().empty()) paragraphs.emplace_back();
    } else if (line.front() == ' ' && !paragraphs.back().empty()) {
      paragraphs.back().back().second += "\n" + (line == " ." ? "" : line.substr(1));
    } else {
      size_t colon = line.find(": ");
      if (colon == std::string::npos) colon = line.size();
      paragraphs.back().emplace_back(line.substr(0, colon), colon < line.size() ? line.substr(colon + 2) : "");
    }
  }
  if (paragraphs.back().empty()) paragraphs.pop_back();
  return paragraphs;
}

// In Debian's machine-readable format: a header, the files under the
// licence, and the licence itself, whose text is LICENSE's.
TEST_F(Installed, CopyrightCarriesTheLicence) {
  const std::vector<Paragraph> paragraphs = control_paragraphs(read_file(usr() + "/share/doc/tolvane/copyright"));
  std::vector<std::string> layout;
  for (const Paragraph& paragraph : paragraphs) {
    std::vector<std::string> names;
    for (const auto& [name, value] : paragraph) names.push_back(name);
    layout.push_back(joined(names, " "));
  }
  ASSERT_EQ(joined(layout, " | "), "Format Upstream-Name Upstream-Contact Comment | Files Copyright License | License");
  EXPECT_EQ(paragraphs[0][0].second, "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
  EXPECT_EQ(paragraphs[0][1].second, "tolvane");
  EXPECT_EQ(paragraphs[0][3].second, "The MIT licence (Debian's name for its wording is Expat), as in LICENSE.");
  EXPECT_EQ(paragraphs[1][0].second, "*");
  EXPECT_EQ(paragraphs[1][1].second, "2026 The tolvane developers");
  EXPECT_EQ(paragraphs[1][2].second, "Expat");
  std::vector<std::string> licence = lines_of(read_file(TOLVANE_SOURCE_DIR "/LICENSE"));
  ASSERT_GT(licence.size(), 2u);
  EXPECT_EQ(licence.front(), "MIT License");
  EXPECT_EQ(paragraphs[2][0].second, "Expat\n" + joined({licence.begin() + 2, licence.end()}, "\n"));
}

// ---- the manual ----

TEST_F(Installed, ManFindsThePage) {
  ProcessOptions options = shell_options();
  options.env["MANPATH"] = usr() + "/share/man";
  ProcessResult result = run_process("/usr/bin/man", {"-w", "tolvane"}, options);
  EXPECT_EQ(result.out, usr() + "/share/man/man1/tolvane.1.gz\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// The page rendered with all of groff's warnings (man --warnings alone asks
// for those of the macros only), at `width` columns.
ProcessResult render_manual(const std::string& page, ProcessOptions options, const std::string& width) {
  options.env["MANWIDTH"] = width;
  options.env["MANPAGER"] = "cat";
  return run_process("/usr/bin/man", {"--warnings=w", "-l", page}, options);
}

TEST_F(Installed, ManualRendersWithoutWarning) {
  ProcessResult result = render_manual(usr() + "/share/man/man1/tolvane.1.gz", shell_options(), "80");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The section headings, in order: the lines of capitals at the margin.
  std::vector<std::string> sections;
  for (const std::string& line : lines_of(result.out)) {
    if (!line.empty() && line.front() != ' ' &&
        line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ ") == std::string::npos) {
      sections.push_back(line);
    }
  }
  EXPECT_EQ(joined(sections, "|"),
            "NAME|SYNOPSIS|DESCRIPTION|COMMANDS|EXIT STATUS|ENVIRONMENT|FILES|EXAMPLES|SEE ALSO");
}

// The tags of a section's list: the lines indented once, up to the gap
// before a description that shares their line.
std::string section_tags(const std::string& page, const std::string& heading) {
  std::vector<std::string> tags;
  bool inside = false;
  for (const std::string& line : lines_of(page)) {
    if (!line.empty() && line.front() != ' ') {
      inside = line == heading;
      continue;
    }
    if (!inside || !line.starts_with("       ") || line[7] == ' ') continue;
    tags.push_back(line.substr(7, line.find("  ", 7) - 7));
  }
  return joined(tags, " | ");
}

TEST_F(Installed, ManualNamesExitStatusesEnvironmentAndFiles) {
  ProcessResult result = render_manual(usr() + "/share/man/man1/tolvane.1.gz", shell_options(), "1000");
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(section_tags(result.out, "EXIT STATUS"), "0 | 1 | 2 | 3 | 101 | 130");
  EXPECT_EQ(section_tags(result.out, "ENVIRONMENT"),
            "TOLVANE_CONFIG | XDG_CONFIG_HOME | HOME | OPENROUTER_API_KEY | KESTRIN_API_KEY | "
            "https_proxy, http_proxy, all_proxy, no_proxy | SSL_CERT_FILE | SSL_CERT_DIR");
  EXPECT_EQ(section_tags(result.out, "FILES"), "~/.config/tolvane/config.toml");
}

TEST_F(Installed, ManualNamesEveryCommandOptionAndDefault) {
  // Wide enough that no line breaks.
  ProcessResult result = render_manual(usr() + "/share/man/man1/tolvane.1.gz", shell_options(), "1000");
  ASSERT_EQ(result.status, 0) << result.err;
  std::set<std::string> lines;
  for (const std::string& line : lines_of(result.out)) {
    size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos) lines.insert(line.substr(text));
  }
  for (const TreeCommand& command : tree_commands()) {
    if (command.path.empty()) continue;
    const std::string path = joined(command.path, " ");
    EXPECT_TRUE(lines.contains(path)) << "no section for " << path;
    for (const Arg& arg : command.command->args) {
      std::string tag = arg.kind == ArgKind::Positional ? arg.value_name : "--" + arg.long_name;
      if (arg.kind != ArgKind::Positional && arg.short_name != 0) tag = std::string("-") + arg.short_name + ", " + tag;
      if (arg.kind == ArgKind::Option) tag += " " + arg.value_name;
      std::string help = arg.help;
      if (arg.default_text) help += " (default: " + *arg.default_text + ")";
      // A short tag shares its line with the help.
      bool tag_line = lines.contains(tag);
      bool shared = std::ranges::any_of(
          lines, [&](const std::string& line) { return line.starts_with(tag + " ") && line.ends_with(" " + help); });
      EXPECT_TRUE((tag_line && lines.contains(help)) || shared) << path << ": " << tag << " / " << help;
    }
  }
}

// ---- the completions ----

std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    size_t start = word.find_first_not_of('-');
    if (start != std::string::npos) words.insert(word.substr(start));
    word.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      word += c;
    } else {
      flush();
    }
  }
  flush();
  return words;
}

TEST_F(Installed, EachCompletionNamesEveryCommandOptionAndKey) {
  for (const char* script : {"/share/bash-completion/completions/tolvane", "/share/zsh/vendor-completions/_tolvane",
                             "/share/fish/vendor_completions.d/tolvane.fish"}) {
    const std::set<std::string> words = words_of(read_file(usr() + script));
    std::vector<std::string> missing;
    auto need = [&](const std::string& word) {
      if (!words.contains(word)) missing.push_back(word);
    };
    for (const TreeCommand& command : tree_commands()) {
      for (const std::string& word : subcommand_words(*command.command)) need(word);
      for (const std::string& word : option_words(*command.command)) need(word.substr(word.find_first_not_of('-')));
    }
    for (const std::string& key : setting_keys()) need(key);
    for (const std::string& provider : kProviders) need(provider);
    EXPECT_EQ(joined(missing, " "), "") << script;
  }
}

// One completion request: the words of the command line, the last being the
// one under the cursor, and what the shell offers for it, sorted.
struct Completion {
  std::vector<std::string> words;
  std::vector<std::string> offers;
};

std::vector<std::string> with_prefix(const std::vector<std::string>& words, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& word : words) {
    if (word.starts_with(prefix)) out.push_back(word);
  }
  return out;
}

const std::vector<std::string> kFiles = {"app.log", "triage.json"};

// The cases every shell must complete: each command's subcommands and
// options, the setting keys and the provider values, and file names.
std::vector<Completion> completion_cases() {
  std::vector<Completion> cases;
  for (const TreeCommand& command : tree_commands()) {
    std::vector<std::string> words = {"tolvane"};
    words.insert(words.end(), command.path.begin(), command.path.end());
    std::vector<std::string> options = words;
    options.emplace_back("-");
    cases.push_back({options, option_words(*command.command)});
    if (!command.command->subcommands.empty()) {
      words.emplace_back("");
      cases.push_back({words, subcommand_words(*command.command)});
    }
  }
  for (const char* sub : {"get", "set", "unset"}) {
    cases.push_back({{"tolvane", "config", sub, ""}, setting_keys()});
    cases.push_back({{"tolvane", "config", sub, "max-t"}, with_prefix(setting_keys(), "max-t")});
    cases.push_back({{"tolvane", "config", sub, "kestrin."}, with_prefix(setting_keys(), "kestrin.")});
  }
  cases.push_back({{"tolvane", "config", "set", "provider", ""}, kProviders});
  cases.push_back({{"tolvane", "config", "set", "provider", "k"}, {"kestrin"}});
  cases.push_back({{"tolvane", "config", "set", "model", ""}, {}});
  cases.push_back({{"tolvane", "filter", "Is it?", ""}, kFiles});
  cases.push_back({{"tolvane", "filter", "--model", "m", "Is it?", "app.log", ""}, kFiles});
  cases.push_back({{"tolvane", "filter", ""}, {}});
  cases.push_back({{"tolvane", "filter", "--model", ""}, {}});
  cases.push_back({{"tolvane", "map", "-f", ""}, kFiles});
  cases.push_back({{"tolvane", "map", "--questions-file", "t"}, {"triage.json"}});
  cases.push_back({{"tolvane", "map", "-q", "{}", ""}, kFiles});
  cases.push_back({{"tolvane", "map", "--concurrency", "8", "-f", "triage.json", ""}, kFiles});
  cases.push_back({{"tolvane", "help", ""}, {"auth", "config", "filter", "map"}});
  cases.push_back({{"tolvane", "help", "config", ""}, {"get", "list", "path", "set", "unset"}});
  return cases;
}

std::string shown(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += "[" + word + "]";
  return out;
}

// bash: bash-completion loads the script from where it looks for one (the
// XDG data folders), then the completion function is driven as readline
// would drive it; each case prints its COMPREPLY, sorted, on one line.
TEST_F(Installed, BashCompletes) {
  std::vector<Completion> cases = completion_cases();
  // bash splits --questions-file=t at the "=".
  cases.push_back({{"tolvane", "map", "--questions-file", "=", "t"}, {"triage.json"}});
  std::string script =
      "source /usr/share/bash-completion/bash_completion\n"
      "__load_completion tolvane\n"
      "complete -p tolvane\n"
      "offer() {\n"
      "  COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}\n"
      "  COMPREPLY=()\n"
      "  _tolvane tolvane \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD - 1]}\"\n"
      "  ((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | paste -sd ' ' || echo\n"
      "}\n";
  std::string expected = "complete -F _tolvane tolvane\n";
  for (const Completion& test : cases) {
    std::vector<std::string> quoted;
    for (const std::string& word : test.words) quoted.push_back(shell_quote(typed(word)));
    script += "offer " + joined(quoted, " ") + "\n";
    expected += joined(sorted(test.offers), " ") + "\n";
  }
  const std::string path = dir_.write("complete.bash", script);
  ProcessResult result = run_process("/usr/bin/bash", {"--norc", "--noprofile", path}, shell_options());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> got = lines_of(result.out);
  const std::vector<std::string> want = lines_of(expected);
  ASSERT_EQ(got.size(), want.size()) << result.out;
  EXPECT_EQ(got.front(), want.front());
  for (size_t i = 1; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << shown(cases[i - 1].words);
}

// fish: `complete -C` with the program on the PATH, so that fish loads the
// script from its vendor folder under XDG_DATA_DIRS.
TEST_F(Installed, FishCompletes) {
  std::vector<Completion> cases = completion_cases();
  cases.push_back({{"tolvane", "map", "--questions-file=t"}, {"--questions-file=triage.json"}});
  cases.push_back({{"tolvane", "map", "--questions-"}, {"--questions-file"}});
  // The command line as typed: the word under the cursor bare, an empty one
  // as the space before it.
  std::string script =
      "function offer\n"
      "    set -l offers (complete -C $argv[1] | string replace -r '\\t.*' '' | sort)\n"
      "    echo (string join ' ' -- $offers)\n"
      "end\n";
  std::string expected;
  for (const Completion& test : cases) {
    script += "offer " + shell_quote(typed_line(test.words)) + "\n";
    expected += joined(sorted(test.offers), " ") + "\n";
  }
  const std::string path = dir_.write("complete.fish", script);
  ProcessResult result = run_process("/usr/bin/fish", {path}, shell_options());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> got = lines_of(result.out);
  const std::vector<std::string> want = lines_of(expected);
  ASSERT_EQ(got.size(), want.size()) << result.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << shown(cases[i].words);
}

// fish shows each command's and option's help beside it, as --help does.
TEST_F(Installed, FishDescribesCommandsAndOptions) {
  std::string script;
  std::string expected;
  for (const TreeCommand& command : tree_commands()) {
    std::string line = "tolvane " + joined(command.path, " ");
    for (const Command& sub : command.command->subcommands) {
      script += "complete -C " + shell_quote(line + (command.path.empty() ? "" : " ") + sub.name) + "\n";
      expected += sub.name + "\t" + sub.about + "\n";
    }
    for (const Arg& arg : command.command->args) {
      if (arg.kind == ArgKind::Positional) continue;
      script += "complete -C " + shell_quote(line + (command.path.empty() ? "" : " ") + "--" + arg.long_name) +
                " | string match -- '--" + arg.long_name + "\t*'\n";
      expected += "--" + arg.long_name + "\t" + arg.help + "\n";
    }
  }
  const std::string path = dir_.write("describe.fish", script);
  ProcessResult result = run_process("/usr/bin/fish", {path}, shell_options());
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, expected);
}

// zsh: the function parses and is marked for compinit.
TEST_F(Installed, ZshFunctionParses) {
  const std::string function = usr() + "/share/zsh/vendor-completions/_tolvane";
  EXPECT_EQ(lines_of(read_file(function)).front(), "#compdef tolvane");
  ProcessResult result = run_process("/usr/bin/zsh", {"-f", "-n", function}, shell_options());
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

// zsh: compinit finds the function in the vendor folder, and an interactive
// zsh in a terminal of its own completes each line at a Tab
// (tests/support/zsh_complete.zsh).
TEST_F(Installed, ZshCompletes) {
  std::vector<Completion> cases = completion_cases();
  cases.push_back({{"tolvane", "map", "--questions-file=t"}, {"--questions-file=triage.json"}});
  cases.push_back({{"tolvane", "map", "-ft"}, {"-ftriage.json"}});
  std::vector<std::string> args = {"-f", TOLVANE_SOURCE_DIR "/tests/support/zsh_complete.zsh"};
  for (const Completion& test : cases) args.push_back(typed_line(test.words));
  ProcessOptions options = shell_options();
  options.env["ZSH_FUNCTIONS"] = usr() + "/share/zsh/vendor-completions";
  options.env["ZDOTDIR"] = home_;
  ProcessResult result = run_process("/usr/bin/zsh", args, options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  const std::vector<std::string> got = lines_of(result.out);
  ASSERT_EQ(got.size(), cases.size()) << result.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::istringstream words(got[i]);
    std::vector<std::string> offers;
    for (std::string word; words >> word;) offers.push_back(word);
    EXPECT_EQ(joined(sorted(offers), " "), joined(sorted(cases[i].offers), " ")) << shown(cases[i].words);
  }
}

// ---- the Debian package ----

// `make package` made into a folder of the test's own, judged by lintian and
// unpacked to run its program. Only the normal build makes it: a sanitizer
// build's program needs the sanitizers' run-time libraries, which no package
// ships.
TEST(Package, PassesLintianAndItsProgramRuns) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the package is made from the normal build";
#endif
  TempDir dir;
  ProcessOptions options;
  options.env = {{"HOME", dir.path()}};
  options.cwd = dir.path();
  options.timeout_seconds = 110;
  ProcessResult made = run_process(
      TOLVANE_CPACK, {"-G", "DEB", "-B", dir.path() + "/out", "--config", TOLVANE_BUILD_DIR "/CPackConfig.cmake"},
      options);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ProcessResult arch = run_process("/usr/bin/dpkg", {"--print-architecture"});
  ASSERT_EQ(arch.status, 0);
  std::vector<std::string> debs;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path() + "/out")) {
    if (entry.path().extension() == ".deb") debs.push_back(entry.path().filename());
  }
  const std::string name = "tolvane_" TOLVANE_PROJECT_VERSION "_" + lines_of(arch.out).front() + ".deb";
  ASSERT_EQ(joined(debs, " "), name);
  const std::string deb = dir.path() + "/out/" + name;

  ProcessResult fields = run_process("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Version", "Section", "Priority",
                                                           "Maintainer", "Recommends", "Architecture"});
  EXPECT_EQ(fields.out,
            "Package: tolvane\n"
            "Version: " TOLVANE_PROJECT_VERSION
            "\n"
            "Section: utils\n"
            "Priority: optional\n"
            "Maintainer: The tolvane developers <tolvane@example.org>\n"
            "Recommends: libsecret-1-0, gnome-keyring\n"
            "Architecture: " +
                arch.out);
  // Depends: libcurl by name (it is loaded at run time), then what the
  // linked libraries need, the C library among them.
  ProcessResult depends = run_process("/usr/bin/dpkg-deb", {"-f", deb, "Depends"});
  std::vector<std::string> needs;
  std::string text = lines_of(depends.out).empty() ? "" : lines_of(depends.out).front();
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(", ", at);
    needs.push_back(text.substr(at, comma - at));
    at = comma == std::string::npos ? text.size() : comma + 2;
  }
  ASSERT_FALSE(needs.empty());
  EXPECT_EQ(needs.front(), "libcurl4 (>= 7.85.0)");
  EXPECT_TRUE(std::ranges::any_of(needs, [](const std::string& need) { return need.starts_with("libc6 ("); })) << text;
  ProcessResult description = run_process("/usr/bin/dpkg-deb", {"-f", deb, "Description"});
  EXPECT_GT(lines_of(description.out).size(), 2u) << description.out;

  // Every file owned by root, with the modes Debian wants.
  ProcessResult listing = run_process("/usr/bin/dpkg-deb", {"-c", deb});
  ASSERT_EQ(listing.status, 0);
  std::vector<std::string> entries;
  for (const std::string& line : lines_of(listing.out)) {
    std::istringstream columns(line);
    std::string mode, owner, size, day, time, path;
    columns >> mode >> owner >> size >> day >> time >> path;
    entries.push_back(mode + " " + owner + " " + path);
  }
  const std::vector<std::string> expected = {
      "drwxr-xr-x root/root ./usr/",
      "drwxr-xr-x root/root ./usr/bin/",
      "-rwxr-xr-x root/root ./usr/bin/tolvane",
      "drwxr-xr-x root/root ./usr/share/",
      "drwxr-xr-x root/root ./usr/share/bash-completion/",
      "drwxr-xr-x root/root ./usr/share/bash-completion/completions/",
      "-rw-r--r-- root/root ./usr/share/bash-completion/completions/tolvane",
      "drwxr-xr-x root/root ./usr/share/doc/",
      "drwxr-xr-x root/root ./usr/share/doc/tolvane/",
      "-rw-r--r-- root/root ./usr/share/doc/tolvane/changelog.gz",
      "-rw-r--r-- root/root ./usr/share/doc/tolvane/copyright",
      "drwxr-xr-x root/root ./usr/share/fish/",
      "drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/",
      "-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/tolvane.fish",
      "drwxr-xr-x root/root ./usr/share/man/",
      "drwxr-xr-x root/root ./usr/share/man/man1/",
      "-rw-r--r-- root/root ./usr/share/man/man1/tolvane.1.gz",
      "drwxr-xr-x root/root ./usr/share/zsh/",
      "drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/",
      "-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_tolvane",
  };
  EXPECT_EQ(joined(sorted(entries), "\n"), joined(sorted(expected), "\n"));

  // lintian: warnings may stay, errors may not.
  ProcessResult lint = run_process("/usr/bin/lintian", {"--no-cfg", deb}, options);
  std::vector<std::string> errors;
  for (const std::string& line : lines_of(lint.out)) {
    if (line.starts_with("E: ")) errors.push_back(line);
  }
  EXPECT_EQ(joined(errors, "\n"), "");
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;

  const std::string root = dir.path() + "/root";
  ProcessResult unpacked = run_process("/usr/bin/dpkg-deb", {"-x", deb, root});
  ASSERT_EQ(unpacked.status, 0) << unpacked.err;
  ProcessResult version = run_process(root + "/usr/bin/tolvane", {"--version"});
  EXPECT_EQ(version.out, kVersionLine);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
}

}  // namespace
