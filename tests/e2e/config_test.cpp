// The config command on the built binary, with a settings file of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "process.h"
#include "syscall_faults.h"

namespace {

const std::string kUnknownTail =
    "; the keys are base-url, concurrency, max-cost, max-time, max-tokens, model, provider, request-timeout, "
    "and all but provider also as openrouter.<key> or kestrin.<key>";

// A file with comments, blank lines and keys out of order, which edits must
// keep byte for byte outside the edited key.
const std::string kCommented =
    "# tolvane settings\n"
    "\n"
    "model = \"top\"   # every provider\n"
    "concurrency = 20\n"
    "\n"
    "# the spending guard\n"
    "[openrouter]\n"
    "max-cost = 0.5 # dollars\n"
    "model = \"or-model\"\n"
    "\n"
    "[kestrin]\n"
    "# only one key here\n"
    "model = \"k-model\"\n";

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

struct stat status_of(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

mode_t mode_of(const std::string& path) { return status_of(path).st_mode & 07777; }

class ConfigTest : public testing::Test {
 protected:
  ProcessResult tolvane(std::vector<std::string> args, ProcessOptions options = {}) {
    options.env["TOLVANE_CONFIG"] = path_;
    options.env["OPENROUTER_API_KEY"] = "sk-or";
    options.env["KESTRIN_API_KEY"] = "sk-k";
    args.insert(args.begin(), "config");
    return run_tolvane(args, options);
  }
  // `config` with these arguments, started by `program` (a shell that sets a
  // limit, a tool that changes the user) given `program_args` first.
  ProcessResult tolvane_through(const std::string& program, std::vector<std::string> program_args,
                                const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env["TOLVANE_CONFIG"] = path_;
    program_args.push_back(TOLVANE_BINARY);
    program_args.push_back("config");
    program_args.insert(program_args.end(), args.begin(), args.end());
    return run_process(program, program_args, options);
  }
  void write(const std::string& text) { dir_.write("config.toml", text); }
  std::string file() const { return read_file(path_); }
  // A command that changes the file and prints nothing.
  void edit(const std::vector<std::string>& args) {
    ProcessResult result = tolvane(args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 0);
  }
  void fails(const std::vector<std::string>& args, const std::string& message) {
    ProcessResult result = tolvane(args);
    EXPECT_EQ(result.err, "tolvane: error: " + message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
  }

  TempDir dir_;
  std::string path_ = dir_.path() + "/config.toml";
};

}  // namespace

TEST_F(ConfigTest, ListWithoutAFile) {
  ProcessResult result = tolvane({"list"});
  EXPECT_EQ(result.out,
            "base-url = \"https://openrouter.ai/api\"  # default\n"
            "concurrency = 100                       # default\n"
            "max-cost = \"none\"                       # default\n"
            "max-time = \"none\"                       # default\n"
            "max-tokens = \"none\"                     # default\n"
            "model = \"zenth-latest\"                  # default\n"
            "provider = \"openrouter\"                 # default\n"
            "request-timeout = \"10s\"                 # default\n"
            "# API key: from OPENROUTER_API_KEY\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
}

TEST_F(ConfigTest, ListFollowsTheActiveProvider) {
  write("provider = \"kestrin\"\nmodel = \"mödel\"\n[kestrin]\nconcurrency = 8\n[openrouter]\nmodel = \"or\"\n");
  ProcessResult result = tolvane({"list"});
  EXPECT_EQ(result.out,
            "base-url = \"https://api.kestrin.dev\"  # default\n"
            "concurrency = 8                       # config file [kestrin]\n"
            "max-cost = \"none\"                     # default\n"
            "max-time = \"none\"                     # default\n"
            "max-tokens = \"none\"                   # default\n"
            "model = \"mödel\"                       # config file\n"
            "provider = \"kestrin\"                  # config file\n"
            "request-timeout = \"10s\"               # default\n"
            "# API key: from KESTRIN_API_KEY\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(ConfigTest, GetFollowsTheKeysSectionOrTheActiveProvider) {
  write(kCommented);
  struct Case {
    std::string key, out;
  } cases[] = {{"model", "or-model\n"},
               {"kestrin.model", "k-model\n"},
               {"concurrency", "20\n"},
               {"max-cost", "0.5\n"},
               {"kestrin.max-cost", "none\n"},
               {"max-time", "none\n"}};
  for (const auto& c : cases) {
    ProcessResult result = tolvane({"get", c.key});
    EXPECT_EQ(result.out, c.out) << c.key;
    EXPECT_EQ(result.status, 0) << c.key;
  }
  fails({"get", "modle"}, "unknown key `modle`" + kUnknownTail);
}

TEST_F(ConfigTest, SetWritesTypedValues) {
  edit({"set", "concurrency", "8"});
  edit({"set", "model", "1.10"});
  edit({"set", "request-timeout", "10s"});
  edit({"set", "kestrin.model", "true"});
  EXPECT_EQ(file(), "concurrency = 8\nmodel = 1.1\nrequest-timeout = \"10s\"\n\n[kestrin]\nmodel = \"true\"\n");
  EXPECT_EQ(tolvane({"get", "model"}).out, "1.1\n");
  EXPECT_EQ(tolvane({"get", "kestrin.model"}).out, "true\n");
}

TEST_F(ConfigTest, SetChangesOnlyTheScopeItsKeyNamesAndKeepsTheLayout) {
  write(kCommented);
  edit({"set", "model", "new-top"});
  std::string expected = kCommented;
  expected.replace(expected.find("\"top\""), 5, "\"new-top\"");
  EXPECT_EQ(file(), expected);
  // The OpenRouter section still wins over the top level.
  EXPECT_EQ(tolvane({"get", "model"}).out, "or-model\n");

  edit({"set", "openrouter.max-cost", "2"});
  expected.replace(expected.find("max-cost = 0.5"), 14, "max-cost = 2");
  EXPECT_EQ(file(), expected);

  edit({"set", "kestrin.max-tokens", "5k"});
  expected += "max-tokens = \"5k\"\n";
  EXPECT_EQ(file(), expected);
}

TEST_F(ConfigTest, SetAddsAMissingSectionAtTheEnd) {
  write("# mine\nmodel = \"m\"\n");
  edit({"set", "openrouter.model", "or"});
  EXPECT_EQ(file(), "# mine\nmodel = \"m\"\n\n[openrouter]\nmodel = \"or\"\n");
}

TEST_F(ConfigTest, SetRefusalsLeaveTheFileAlone) {
  const std::string text = "openrouter = \"x\"\n";
  write(text);
  fails({"set", "openrouter.model", "m"}, "`openrouter` must be a section of settings");
  fails({"set", "kestrin.max-cost", "1"},
        "invalid value '1' for `kestrin.max-cost`: Kestrin reports no cost; use kestrin.max-tokens");
  fails({"set", "concurrency", "0"}, "invalid value '0' for `concurrency`: number would be zero for non-zero type");
  fails({"set", "kestrin.provider", "kestrin"}, "unknown key `kestrin.provider`" + kUnknownTail);
  EXPECT_EQ(file(), text);
}

TEST_F(ConfigTest, SetAndUnsetRepairAFileWithARefusedSetting) {
  write("model = [1]\nconcurrency = 3\n");
  fails({"list"}, path_ + ": `model` needs a single value");
  fails({"get", "concurrency"}, path_ + ": `model` needs a single value");
  edit({"set", "model", "m"});
  EXPECT_EQ(file(), "model = \"m\"\nconcurrency = 3\n");
  write("model = [1]\nconcurrency = 3\n");
  edit({"unset", "model"});
  EXPECT_EQ(file(), "concurrency = 3\n");
  EXPECT_EQ(tolvane({"get", "model"}).out, "zenth-latest\n");
}

TEST_F(ConfigTest, AFileThatIsNotTomlCannotBeEdited) {
  const std::string text = "model = \n";
  write(text);
  const std::string parse_error = path_ +
                                  ": TOML parse error at line 1, column 9\n"
                                  "  |\n"
                                  "1 | model = \n"
                                  "  |         ^\n"
                                  "Error while parsing key-value pair: expected value, saw '\\n'";
  for (auto args : std::vector<std::vector<std::string>>{{"set", "model", "m"}, {"unset", "model"}, {"list"}}) {
    fails(args, parse_error);
  }
  EXPECT_EQ(file(), text);
  EXPECT_EQ(tolvane({"path"}).out, path_ + "\n");
}

TEST_F(ConfigTest, UnsetKeepsTheRestOfTheFile) {
  write(kCommented);
  edit({"unset", "concurrency"});
  std::string expected = kCommented;
  expected.erase(expected.find("concurrency = 20\n"), 17);
  EXPECT_EQ(file(), expected);

  // The last key of a section takes the section with it; comment lines stay.
  edit({"unset", "kestrin.model"});
  expected.erase(expected.find("[kestrin]\n"), 10);
  expected.erase(expected.find("model = \"k-model\"\n"), 18);
  EXPECT_EQ(file(), expected);
  // A top-level key names the whole section.
  edit({"unset", "openrouter"});
  EXPECT_EQ(file(), "# tolvane settings\n\nmodel = \"top\"   # every provider\n\n# the spending guard\n\n# only one key here\n");
}

TEST_F(ConfigTest, UnsetOfAKeyThatIsNotThere) {
  write("modle = \"typo\"\n[kestrin]\nconcurrency = 2\n");
  const std::string text = file();
  edit({"unset", "max-time"});
  edit({"unset", "openrouter.model"});
  fails({"unset", "nonsense"}, "unknown key `nonsense`" + kUnknownTail);
  EXPECT_EQ(file(), text);
  // A misspelled key that is in the file can be removed.
  edit({"unset", "modle"});
  EXPECT_EQ(file(), "[kestrin]\nconcurrency = 2\n");
}

TEST_F(ConfigTest, PathIsPrintedWhetherOrNotTheFileExists) {
  ProcessResult result = tolvane({"path"});
  EXPECT_EQ(result.out, path_ + "\n");
  EXPECT_EQ(result.status, 0);
  ProcessOptions options;
  options.env["HOME"] = "/home/someone";
  options.env["XDG_CONFIG_HOME"] = "relative/dir";
  EXPECT_EQ(run_tolvane({"config", "path"}, options).out, "/home/someone/.config/tolvane/config.toml\n");
}

TEST_F(ConfigTest, OutputIntoAClosedPipeIsNoFailure) {
  for (auto args : std::vector<std::vector<std::string>>{{"list"}, {"get", "model"}, {"path"}}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody will ever read
    ProcessOptions options;
    options.stdout_fd = fds[1];
    ProcessResult result = tolvane(args, options);
    ::close(fds[1]);
    EXPECT_EQ(result.err, "") << args[0];
    EXPECT_EQ(result.status, 0) << args[0];
  }
}

TEST_F(ConfigTest, OtherOutputFailuresAreReported) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ProcessOptions options;
  options.stdout_fd = full;
  ProcessResult result = tolvane({"path"}, options);
  ::close(full);
  EXPECT_EQ(result.err, "tolvane: error: cannot write output: No space left on device (os error 28)\n");
  EXPECT_EQ(result.status, 2);
}

TEST_F(ConfigTest, AFailedSaveLeavesTheOldFileWhole) {
  write(kCommented);
  // No file may grow beyond 0 bytes: the new text cannot be written.
  ProcessResult result =
      tolvane_through("/bin/sh", {"-c", "ulimit -f 0 && exec \"$0\" \"$@\""}, {"set", "model", "new"});
  EXPECT_EQ(result.err, "tolvane: error: " + path_ + ": File too large (os error 27)\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(file(), kCommented);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"});
}

// Reads and writes that come back one byte at a time, each interrupted once
// first, leave the same file and the same output as whole ones.
TEST_F(ConfigTest, EditsAreTheSameWhenEveryReadAndWriteIsShortAndInterrupted) {
  const std::vector<std::vector<std::string>> edits = {
      {"set", "model", "new"}, {"set", "kestrin.max-tokens", "900"}, {"unset", "openrouter.max-cost"},
      {"set", "base-url", "http://127.0.0.1:1"}, {"set", "concurrency", "many"}, {"get", "model"}, {"list"}};
  ProcessOptions faulted;
  SyscallFaults().short_pieces(1).interrupt_every(2).apply_to(faulted);
  for (const auto& args : edits) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    write(kCommented);
    const ProcessResult plain = tolvane(args);
    const std::string plain_file = file();
    write(kCommented);
    const ProcessResult result = tolvane(args, faulted);
    EXPECT_EQ(file(), plain_file);
    EXPECT_EQ(result.out, plain.out);
    EXPECT_EQ(result.err, plain.err);
    EXPECT_EQ(result.status, plain.status);
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"});
  }
}

// A write of the settings file that fails after part of the new text went
// out, whichever write it is, leaves the old text whole.
TEST_F(ConfigTest, AWriteThatFailsPartwayLeavesTheOldTextWhole) {
  for (unsigned failing : {1u, 2u, 3u}) {
    for (const auto& [code, text] : {std::pair{ENOSPC, "No space left on device (os error 28)"},
                                     std::pair{EIO, "Input/output error (os error 5)"}}) {
      SCOPED_TRACE(fmt::format("write {}: {}", failing, text));
      write(kCommented);
      ProcessOptions options;
      SyscallFaults()
          .only_kinds({SyscallFaults::Kind::Files})
          .short_pieces(40)
          .fail_once(SyscallFaults::Call::Write, failing, code)
          .apply_to(options);
      ProcessResult result = tolvane({"set", "model", "a-model-name-long-enough-to-need-more-than-one-write"}, options);
      EXPECT_EQ(result.err, fmt::format("tolvane: error: {}: {}\n", path_, text));
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(file(), kCommented);
      EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"});
    }
  }
}

// A settings file that is there but cannot be opened is an error, never a
// missing file whose defaults would then be used.
TEST_F(ConfigTest, ASettingsFileThatCannotBeOpenedIsAnError) {
  write(kCommented);
  ProcessOptions options;
  SyscallFaults().only_paths_containing("config.toml").fail_from(SyscallFaults::Call::Open, 1, EACCES).apply_to(options);
  for (const auto& args : std::vector<std::vector<std::string>>{{"get", "model"}, {"set", "model", "new"}}) {
    ProcessResult result = tolvane(args, options);
    EXPECT_EQ(result.err, "tolvane: error: " + path_ + ": Permission denied (os error 13)\n") << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.status, 2) << args[0];
  }
  EXPECT_EQ(file(), kCommented);
}

TEST_F(ConfigTest, SaveKeepsLinksAndModes) {
  // A link to the file stays a link, and the file keeps its mode, special bits too.
  const std::string real = dir_.write("real/settings.toml", kCommented);
  ASSERT_EQ(::chmod(real.c_str(), 02640), 0);
  ASSERT_EQ(mode_of(real), 02640u);
  ASSERT_EQ(::symlink("real/settings.toml", path_.c_str()), 0);
  edit({"set", "concurrency", "3"});
  std::string expected = kCommented;
  expected.replace(expected.find("concurrency = 20"), 16, "concurrency = 3");
  EXPECT_EQ(read_file(real), expected);
  EXPECT_EQ(mode_of(real), 02640u);
  EXPECT_EQ(std::filesystem::read_symlink(path_), "real/settings.toml");
  EXPECT_EQ(names_in(dir_.path() + "/real"), std::vector<std::string>{"settings.toml"});

  // A link to a file not yet made: the file is made where the link points,
  // with the mode a new file gets.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::symlink("real/new.toml", path_.c_str()), 0);
  edit({"set", "model", "m"});
  EXPECT_EQ(read_file(dir_.path() + "/real/new.toml"), "model = \"m\"\n");
  EXPECT_EQ(mode_of(dir_.path() + "/real/new.toml"), 0666u & ~mask);
  EXPECT_EQ(std::filesystem::read_symlink(path_), "real/new.toml");
}

// As many links as the system follows lead to the file; one more is too many.
TEST_F(ConfigTest, SaveFollowsAsManyLinksAsTheSystem) {
  const std::string real = dir_.write("real.toml", "model = \"a\"\n");
  std::string target = "real.toml";
  for (int n = 40; n >= 0; --n) {
    const std::string link = "link" + std::to_string(n);
    ASSERT_EQ(::symlink(target.c_str(), (dir_.path() + "/" + link).c_str()), 0);
    target = link;
  }
  path_ = dir_.path() + "/link1";
  edit({"set", "model", "b"});
  EXPECT_EQ(read_file(real), "model = \"b\"\n");
  path_ = dir_.path() + "/link0";
  fails({"set", "model", "c"}, path_ + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_file(real), "model = \"b\"\n");
}

TEST_F(ConfigTest, PermissionsOfTheFileAndItsDirectoryAreHonoured) {
  // Root may write anywhere: the command then runs as nobody, and the files
  // are someone else's, as the sticky directory case needs to mean anything.
  std::string launcher = "/usr/bin/env";
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    launcher = "/usr/bin/setpriv";
    as_user = {"--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = as_user;
    probe.push_back("/bin/true");
    if (::access(launcher.c_str(), X_OK) != 0 || run_process(launcher, probe).status != 0) {
      GTEST_SKIP() << "running as root without a way to run as another user";
    }
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // A shorter value: a file rewritten in place must lose its old end.
  std::string changed = kCommented;
  changed.replace(changed.find("\"top\""), 5, "\"n\"");
  struct Case {
    std::string name;
    mode_t directory_mode, file_mode;
    std::string err, after;
  };
  const Case cases[] = {
      // A writable file in a directory that takes no new file is rewritten in place.
      {"locked directory", 0555, 0666, "", changed},
      // A file the user may not write is not replaced either.
      {"read-only file", 0777, 0444, "tolvane: error: {}: Permission denied (os error 13)\n", kCommented},
      // Someone else's file in a sticky shared directory may be written but
      // not replaced: it is rewritten in place.
      {"sticky directory", 01777, 0666, "", changed},
  };
  for (const Case& test : cases) {
    const std::string directory = dir_.path() + "/" + test.name;
    path_ = dir_.write(test.name + "/config.toml", kCommented);
    ASSERT_EQ(::chmod(path_.c_str(), test.file_mode), 0);
    ASSERT_EQ(::chmod(directory.c_str(), test.directory_mode), 0);
    ProcessResult result = tolvane_through(launcher, as_user, {"set", "model", "n"});
    ::chmod(directory.c_str(), 0755);

    std::string err = test.err;
    if (const size_t at = err.find("{}"); at != std::string::npos) err.replace(at, 2, path_);
    EXPECT_EQ(result.err, err) << test.name;
    EXPECT_EQ(result.status, err.empty() ? 0 : 2) << test.name;
    EXPECT_EQ(file(), test.after) << test.name;
    EXPECT_EQ(mode_of(path_), test.file_mode) << test.name;
    EXPECT_EQ(status_of(path_).st_uid, ::geteuid()) << test.name;
    EXPECT_EQ(names_in(directory), std::vector<std::string>{"config.toml"}) << test.name;
  }
}

TEST_F(ConfigTest, AByteOrderMarkStaysAtTheStart) {
  const std::string mark = "\xEF\xBB\xBF";
  write(mark + "[openrouter]\nmodel = \"a\"\n");
  edit({"set", "model", "x"});
  EXPECT_EQ(file(), mark + "model = \"x\"\n\n[openrouter]\nmodel = \"a\"\n");
  edit({"unset", "model"});
  EXPECT_EQ(file(), mark + "[openrouter]\nmodel = \"a\"\n");

  write(mark + "model = \"a\"\nconcurrency = 3\n");
  edit({"unset", "model"});
  EXPECT_EQ(file(), mark + "concurrency = 3\n");
  EXPECT_EQ(tolvane({"get", "concurrency"}).out, "3\n");
}
