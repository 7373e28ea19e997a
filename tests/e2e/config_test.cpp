// The config command on the built binary, with a settings file of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/mount.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <iterator>
#include <optional>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "case_name.h"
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

// The commented file with one of its quoted values changed.
std::string commented_with(const std::string& from, const std::string& to) {
  std::string text = kCommented;
  return text.replace(text.find("\"" + from + "\""), from.size() + 2, "\"" + to + "\"");
}

using Call = SyscallFaults::Call;

// Faults on the settings file, its links and the temporary file beside it.
SyscallFaults on_settings() {
  SyscallFaults faults;
  faults.only_paths_containing("config.toml");
  return faults;
}

const std::string kEio = "Input/output error (os error 5)";
const std::string kEnospc = "No space left on device (os error 28)";
const std::string kEdquot = "Disk quota exceeded (os error 122)";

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

// Users and a group that the tests running as root act as or give files to.
constexpr uid_t kNobody = 65534;
constexpr uid_t kSomeoneElse = 65533;
const std::string kSetpriv = "/usr/bin/setpriv";

// setpriv's arguments that run a program as user `uid` with `gid` as its one group.
std::vector<std::string> as_user(uid_t uid, gid_t gid) {
  return {"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
}

// Whether this process, as root, can run programs as another user.
bool can_act_as_another_user() {
  if (::geteuid() != 0 || ::access(kSetpriv.c_str(), X_OK) != 0) return false;
  std::vector<std::string> probe = as_user(kNobody, kNobody);
  probe.push_back("/bin/true");
  return run_process(kSetpriv, probe).status == 0;
}

// Gives a file, or a directory with everything in it, to a user and group.
void give_to(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  if (!std::filesystem::is_directory(path)) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path();
  }
}

// Extended attributes of a file; the calls take a position and options on macOS.
int set_attribute(const std::string& path, const std::string& name, const std::string& value) {
#if defined(__APPLE__)
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0, 0);
#else
  return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
#endif
}

std::optional<std::string> attribute(const std::string& path, const std::string& name) {
  char value[256];
#if defined(__APPLE__)
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value, 0, 0);
#else
  const ssize_t size = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
#endif
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(size));
}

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
                                const std::vector<std::string>& args, ProcessOptions options = {}) {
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
  // Saves of a text longer than a page, in `folder` of the test directory,
  // that fail part-way with `error` through `launcher` (which sets a limit):
  // to a new file beside the old one, and in place over the old text, as for
  // a hard-linked file; the old text is short, or as long as 3000 bytes.
  // `fill` runs once the old file is there. The old text stays byte for byte
  // and nothing is left beside it.
  void check_failed_saves(const std::string& folder, const std::string& launcher,
                          const std::vector<std::string>& launcher_args, const std::string& error,
                          const std::function<void()>& fill) {
    const std::string directory = dir_.path() + "/" + folder;
    const std::string other = directory + "/shared.toml";
    for (const std::string& old : {kCommented, kCommented + "# " + std::string(3000, 'o') + "\n"}) {
      for (const bool linked : {false, true}) {
        const std::string name = (linked ? "hard-linked, " : "plain, ") + std::to_string(old.size()) + " bytes";
        path_ = dir_.write(folder + "/config.toml", old);
        if (linked) {
          ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
        }
        fill();
        const std::vector<std::string> names = names_in(directory);
        ProcessResult result = tolvane_through(launcher, launcher_args, {"set", "model", std::string(6000, 'x')});
        EXPECT_EQ(result.err, "tolvane: error: " + path_ + ": " + error + "\n") << name;
        EXPECT_EQ(result.status, 2) << name;
        EXPECT_EQ(file(), old) << name;
        if (linked) {
          EXPECT_EQ(read_file(other), old) << name;
          EXPECT_EQ(status_of(other).st_ino, status_of(path_).st_ino) << name;
        }
        EXPECT_EQ(names_in(directory), names) << name;
        for (const std::string& entry : names) std::filesystem::remove(directory + "/" + entry);
      }
    }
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
  // No file may grow beyond 0 bytes: the new text cannot be written.
  for (const auto& args : std::vector<std::vector<std::string>>{{"set", "model", "new"}, {"unset", "concurrency"}}) {
    write(kCommented);
    ProcessResult result = tolvane_through("/bin/sh", {"-c", "ulimit -f 0 && exec \"$0\" \"$@\""}, args);
    EXPECT_EQ(result.err, "tolvane: error: " + path_ + ": File too large (os error 27)\n") << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(file(), kCommented) << args[0];
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"}) << args[0];
  }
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

// A value whose save takes more than one write of 40 bytes.
const std::string kLongModel = "a-model-name-long-enough-to-need-more-than-one-write";

// A write of the settings file that fails after part of the new text went
// out, whichever write it is, leaves the old text whole: in a new file beside
// it, and in place, as for a file with a second name.
TEST_F(ConfigTest, AWriteThatFailsPartwayLeavesTheOldTextWhole) {
  const std::string other = dir_.path() + "/shared.toml";
  const std::pair<int, std::string> errors[] = {{ENOSPC, "No space left on device (os error 28)"},
                                                {EIO, "Input/output error (os error 5)"}};
  for (const bool linked : {false, true}) {
    for (unsigned failing : {1u, 2u, 3u}) {
      for (const auto& [code, text] : errors) {
        SCOPED_TRACE(fmt::format("{}write {}: {}", linked ? "linked, " : "", failing, text));
        write(kCommented);
        std::vector<std::string> names = {"config.toml"};
        if (linked) {
          ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
          names.push_back("shared.toml");
        }
        ProcessOptions options;
        SyscallFaults()
            .only_kinds({SyscallFaults::Kind::Files})
            .short_pieces(40)
            .fail_once(SyscallFaults::Call::Write, failing, code)
            .apply_to(options);
        ProcessResult result = tolvane({"set", "model", kLongModel}, options);
        EXPECT_EQ(result.err, fmt::format("tolvane: error: {}: {}\n", path_, text));
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(file(), kCommented);
        EXPECT_EQ(names_in(dir_.path()), names);
        if (linked) {
          EXPECT_EQ(status_of(other).st_ino, status_of(path_).st_ino);
          ::unlink(other.c_str());
        }
      }
    }
  }
}

// A settings file that is there but cannot be opened is an error, never a
// missing file whose defaults would then be used.
TEST_F(ConfigTest, ASettingsFileThatCannotBeOpenedIsAnError) {
  write(kCommented);
  ProcessOptions options;
  SyscallFaults()
      .only_paths_containing("config.toml")
      .fail_from(SyscallFaults::Call::Open, 1, EACCES)
      .apply_to(options);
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

  // A link that names its file from the root.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  edit({"set", "concurrency", "4"});
  expected.replace(expected.find("concurrency = 3"), 15, "concurrency = 4");
  EXPECT_EQ(read_file(real), expected);
  EXPECT_EQ(mode_of(real), 02640u);
  EXPECT_EQ(std::filesystem::read_symlink(path_), real);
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
  const std::vector<std::string> names = names_in(dir_.path());
  fails({"set", "model", "c"}, path_ + ": Too many levels of symbolic links (os error 40)");
  // The same when the settings were read as missing: the save counts too.
  ProcessOptions unread;
  SyscallFaults().only_paths_containing("link0").fail_from(Call::Open, 1, ENOENT).apply_to(unread);
  ProcessResult result = tolvane({"set", "model", "c"}, unread);
  EXPECT_EQ(result.err, "tolvane: error: " + path_ + ": Too many levels of symbolic links (os error 40)\n");
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(read_file(real), "model = \"b\"\n");
  EXPECT_EQ(names_in(dir_.path()), names);
}

// A relative settings path is the working directory's file.
TEST_F(ConfigTest, ARelativeSettingsPathIsSavedInTheWorkingDirectory) {
  ProcessOptions options;
  options.cwd = dir_.path();
  options.env["TOLVANE_CONFIG"] = "config.toml";
  for (const std::string model : {"made", "replaced"}) {
    ProcessResult result = run_tolvane({"config", "set", "model", model}, options);
    EXPECT_EQ(result.err, "") << model;
    EXPECT_EQ(result.status, 0) << model;
    EXPECT_EQ(file(), "model = \"" + model + "\"\n") << model;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"}) << model;
  }
}

TEST_F(ConfigTest, PermissionsOfTheFileAndItsDirectoryAreHonoured) {
  // Root may write anywhere: the command then runs as nobody, and the files
  // are someone else's, as the sticky directory case needs to mean anything.
  std::string launcher = "/usr/bin/env";
  std::vector<std::string> launcher_args;
  if (::geteuid() == 0) {
    if (!can_act_as_another_user()) GTEST_SKIP() << "running as root without a way to run as another user";
    launcher = kSetpriv;
    launcher_args = as_user(kNobody, kNobody);
  }
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // A shorter value: a file rewritten in place must lose its old end.
  const std::string changed = commented_with("top", "n");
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
    ProcessResult result = tolvane_through(launcher, launcher_args, {"set", "model", "n"});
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

// Root editing a user's settings (sudo keeps HOME on many systems) leaves the
// file the user's: the user can still read and change it.
TEST_F(ConfigTest, RootSavingAUsersFileLeavesItTheUsers) {
  if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and " << kSetpriv << " to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.path() + "/home";
  const std::string file = dir_.write("home/.config/tolvane/config.toml", kCommented);
  give_to(home, kNobody, kNobody);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"named", {{"TOLVANE_CONFIG", file}}},
      {"found through HOME", {{"HOME", home}}},
  };
  for (const auto& [name, env] : cases) {
    ProcessOptions options;
    options.env = env;
    auto as_the_user = [&](std::vector<std::string> args) {
      std::vector<std::string> setpriv_args = as_user(kNobody, kNobody);
      setpriv_args.push_back(TOLVANE_BINARY);
      setpriv_args.insert(setpriv_args.end(), args.begin(), args.end());
      return run_process(kSetpriv, setpriv_args, options);
    };
    auto expect_the_users = [&](const std::string& model, const std::string& step) {
      EXPECT_EQ(read_file(file), commented_with("k-model", model)) << name << step;
      EXPECT_EQ(status_of(file).st_uid, kNobody) << name << step;
      EXPECT_EQ(status_of(file).st_gid, kNobody) << name << step;
      EXPECT_EQ(mode_of(file), 0640u) << name << step;
      EXPECT_EQ(names_in(home + "/.config/tolvane"), std::vector<std::string>{"config.toml"}) << name << step;
    };
    ProcessResult by_root = run_tolvane({"config", "set", "kestrin.model", "by-root"}, options);
    EXPECT_EQ(by_root.err, "") << name;
    EXPECT_EQ(by_root.status, 0) << name;
    expect_the_users("by-root", ", saved by root");

    ProcessResult read = as_the_user({"config", "get", "kestrin.model"});
    EXPECT_EQ(read.out, "by-root\n") << name;
    EXPECT_EQ(read.err, "") << name;
    EXPECT_EQ(read.status, 0) << name;
    ProcessResult by_user = as_the_user({"config", "set", "kestrin.model", "by-user"});
    EXPECT_EQ(by_user.err, "") << name;
    EXPECT_EQ(by_user.status, 0) << name;
    expect_the_users("by-user", ", saved by the user");
  }
}

// A writable file of another user or another group, saved by a user in its
// own folder, keeps its owner and group. A new file could not have them: the
// file is written in place from the start, so no file is left beside it even
// where one could not be removed. A file of one of the user's groups is
// replaced as usual.
TEST_F(ConfigTest, SavingAFileOfAnotherUserOrGroupKeepsItsOwnerAndGroup) {
  if (!can_act_as_another_user()) GTEST_SKIP() << "needs root and " << kSetpriv << " to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string folder = dir_.path() + "/own";
  ProcessOptions no_removal;
  on_settings().fail_from(Call::Unlink, 1, EIO).apply_to(no_removal);
  const struct {
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool another_group;  // the saver is in the file's group beside its own
    bool replaced;
  } cases[] = {
      {"another user's, group-writable", kSomeoneElse, kNobody, 0660, false, false},
      {"another user's, writable by all", kSomeoneElse, kNobody, 0666, false, false},
      {"the user's, of another group", kNobody, kSomeoneElse, 0664, false, false},
      {"the user's, of a second group of theirs", kNobody, kSomeoneElse, 0664, true, true},
  };
  for (const bool removal_fails : {false, true}) {
    for (const auto& test : cases) {
      const std::string name = test.name + (removal_fails ? ", no file can be removed" : "");
      path_ = dir_.write("own/config.toml", kCommented);
      give_to(folder, kNobody, kNobody);
      ASSERT_EQ(::chown(path_.c_str(), test.uid, test.gid), 0);
      ASSERT_EQ(::chmod(path_.c_str(), test.mode), 0);
      const ino_t inode = status_of(path_).st_ino;
      std::vector<std::string> user = as_user(kNobody, kNobody);
      if (test.another_group) user.back() = "--groups=" + std::to_string(kSomeoneElse);
      ProcessResult result =
          tolvane_through(kSetpriv, user, {"set", "model", "n"}, removal_fails ? no_removal : ProcessOptions{});
      EXPECT_EQ(result.err, "") << name;
      EXPECT_EQ(result.status, 0) << name;
      EXPECT_EQ(file(), commented_with("top", "n")) << name;
      EXPECT_EQ(status_of(path_).st_ino != inode, test.replaced) << name;
      EXPECT_EQ(status_of(path_).st_uid, test.uid) << name;
      EXPECT_EQ(status_of(path_).st_gid, test.gid) << name;
      EXPECT_EQ(mode_of(path_), test.mode) << name;
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"}) << name;
    }
  }
}

// Every name of a hard-linked file sees the new text, shorter or longer.
TEST_F(ConfigTest, SaveKeepsEveryNameOfAHardLinkedFile) {
  write(kCommented);
  const std::string other = dir_.path() + "/shared.toml";
  ASSERT_EQ(::link(path_.c_str(), other.c_str()), 0);
  const ino_t inode = status_of(path_).st_ino;
  for (const std::string model : {"n", "a-model-with-a-longer-name"}) {
    edit({"set", "model", model});
    for (const std::string& name : {path_, other}) {
      EXPECT_EQ(read_file(name), commented_with("top", model)) << name;
      EXPECT_EQ(status_of(name).st_ino, inode) << name;
      EXPECT_EQ(status_of(name).st_nlink, 2u) << name;
    }
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"config.toml", "shared.toml"}));
  }
}

TEST_F(ConfigTest, SaveKeepsExtendedAttributes) {
  write(kCommented);
  if (set_attribute(path_, "user.tolvane-test", "kept") != 0) {
    GTEST_SKIP() << "the file system takes no user attributes: " << std::strerror(errno);
  }
  edit({"set", "model", "n"});
  EXPECT_EQ(file(), commented_with("top", "n"));
  EXPECT_EQ(attribute(path_, "user.tolvane-test"), "kept");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"});
}

// A file-size limit that lets the old text be written but not the new one.
TEST_F(ConfigTest, ASaveCutShortBySizeLimitLeavesTheOldText) {
  // 4 blocks of 512 bytes: above the short old text, below the long one and
  // the new one.
  check_failed_saves("limited", "/bin/sh", {"-c", "ulimit -f 4 && exec \"$0\" \"$@\""},
                     "File too large (os error 27)", [] {});
}

TEST_F(ConfigTest, ASaveOnAFullFilesystemLeavesTheOldText) {
#if defined(__linux__)
  // A file system of its own, small and then filled to the last byte.
  const std::string mount_point = dir_.path() + "/full";
  ASSERT_EQ(::mkdir(mount_point.c_str(), 0755), 0);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  auto fill = [&] {
    const int fd = ::open((mount_point + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  };
  check_failed_saves("full", "/usr/bin/env", {}, "No space left on device (os error 28)", fill);
#else
  GTEST_SKIP() << "makes its small file system with Linux's mount";
#endif
}

// A settings path that reads on and on is refused once past any real
// settings file's size, without holding on to it; only the commands that need
// the settings report it.
TEST_F(ConfigTest, AnEndlessSettingsPathStopsOnlyTheCommandsThatNeedIt) {
#if defined(__SANITIZE_ADDRESS__)
  const std::string limit = "unlimited";  // the address sanitizer reserves more than any limit
#else
  const std::string limit = std::to_string(512 * 1024);  // KiB
#endif
  for (const std::string device : {"/dev/zero", "/dev/full"}) {
    const struct {
      std::vector<std::string> args;
      std::string out, err;
      int status;
    } cases[] = {
        {{"--version"}, "tolvane 0.2.1\n", "", 0},
        {{"config", "path"}, device + "\n", "", 0},
        {{"config", "get", "model"}, "", "tolvane: error: " + device + ": File too large (os error 27)\n", 2},
    };
    for (const auto& test : cases) {
      ProcessOptions options;
      options.env["TOLVANE_CONFIG"] = device;
      options.env["TOLVANE_WORKER_THREADS"] = "2";  // the address space needed does not grow with the processors
      std::vector<std::string> args = {"-c", "ulimit -v \"$1\" && shift && exec \"$0\" \"$@\"", TOLVANE_BINARY,
                                       limit};
      args.insert(args.end(), test.args.begin(), test.args.end());
      ProcessResult result = run_process("/bin/sh", args, options);
      EXPECT_EQ(result.out, test.out) << device << " " << test.args.back();
      EXPECT_EQ(result.err, test.err) << device << " " << test.args.back();
      EXPECT_EQ(result.status, test.status) << device << " " << test.args.back();
    }
  }
}

// A pipe is a settings file too, read to its end across many reads.
TEST_F(ConfigTest, SettingsComeThroughAPipe) {
  ProcessOptions options;
  options.env["TOLVANE_CONFIG"] = "/dev/stdin";
  options.stdin_data = "# " + std::string(200000, 'c') + "\nmodel = \"piped\"\n";
  ProcessResult result = run_tolvane({"config", "get", "model"}, options);
  EXPECT_EQ(result.out, "piped\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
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

// A device is written to, as there is no old text to keep, and each of its
// failures is reported.
TEST_F(ConfigTest, ADeviceIsWrittenToAndItsFailuresAreReported) {
  // The null device, under the name of the settings file.
  if (::mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device: " << std::strerror(errno);
  }
  const struct {
    std::string name;
    SyscallFaults faults;
    std::string err;  // empty: saved
  } cases[] = {
      {"written", SyscallFaults(), ""},
      // The device is opened to be read twice, then to be written.
      {"open fails", on_settings().fail_once(Call::Open, 3, EACCES), "Permission denied (os error 13)"},
      {"write fails", on_settings().fail_once(Call::Write, 1, EIO), kEio},
      {"close fails", on_settings().fail_once(Call::Close, 3, EIO), kEio},
  };
  for (const auto& test : cases) {
    ProcessOptions options;
    test.faults.apply_to(options);
    ProcessResult result = tolvane({"set", "model", "n"}, options);
    EXPECT_EQ(result.err, test.err.empty() ? "" : "tolvane: error: " + path_ + ": " + test.err + "\n") << test.name;
    EXPECT_EQ(result.status, test.err.empty() ? 0 : 2) << test.name;
    EXPECT_TRUE(S_ISCHR(status_of(path_).st_mode)) << test.name;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"config.toml"}) << test.name;
  }
}

// A folder for the settings file that cannot be made or looked at is an
// error, never taken for one that is there; nothing is made in its place.
TEST_F(ConfigTest, AFolderThatCannotBeMadeOrLookedAtIsAnError) {
  const std::string folder = dir_.path() + "/config.toml.d";
  path_ = folder + "/config.toml";
  const mode_t mask = ::umask(022);
  ::umask(mask);
  enum class Before { Nothing, TheFile, AFileForTheFolder };
  const struct {
    std::string name;
    Before before;
    SyscallFaults faults;
    std::string err;  // empty: saved as a new file
  } cases[] = {
      {"made", Before::Nothing, SyscallFaults(), ""},
      // The file is made where no temporary file may be, with the same mode.
      {"made without a temporary file", Before::Nothing, on_settings().fail_once(Call::Open, 3, EACCES), ""},
      {"refused", Before::Nothing, on_settings().fail_once(Call::Mkdir, 1, EACCES), "Permission denied (os error 13)"},
      // The folder is there (mkdir says so) but cannot be looked at.
      {"there, but its status fails", Before::TheFile, on_settings().fail_once(Call::Stat, 1, EIO), kEio},
      // A file where the folder should be: the settings cannot be read; and
      // when it comes between the read and the save, it is no folder.
      {"a file", Before::AFileForTheFolder, SyscallFaults(), "Not a directory (os error 20)"},
      {"a file once the settings are read", Before::AFileForTheFolder, on_settings().fail_from(Call::Open, 1, ENOENT),
       "File exists (os error 17)"},
      // Settings read as missing, and by the save a folder with a file.
      {"there with the file once the settings are read", Before::TheFile,
       on_settings().fail_from(Call::Open, 1, ENOENT), "File exists (os error 17)"},
  };
  for (const auto& test : cases) {
    std::filesystem::remove_all(folder);
    if (test.before == Before::TheFile) dir_.write("config.toml.d/config.toml", kCommented);
    if (test.before == Before::AFileForTheFolder) dir_.write("config.toml.d", "not a folder\n");
    ProcessOptions options;
    test.faults.apply_to(options);
    ProcessResult result = tolvane({"set", "model", "n"}, options);
    EXPECT_EQ(result.err, test.err.empty() ? "" : "tolvane: error: " + path_ + ": " + test.err + "\n") << test.name;
    EXPECT_EQ(result.status, test.err.empty() ? 0 : 2) << test.name;
    switch (test.before) {
      case Before::Nothing:
        if (test.err.empty()) {
          EXPECT_EQ(file(), "model = \"n\"\n") << test.name;
          EXPECT_EQ(mode_of(path_), 0666u & ~mask) << test.name;
          EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"}) << test.name;
        }
        break;
      case Before::TheFile:
        EXPECT_EQ(file(), kCommented) << test.name;
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.toml"}) << test.name;
        break;
      case Before::AFileForTheFolder:
        EXPECT_EQ(read_file(folder), "not a folder\n") << test.name;
        break;
    }
    const bool none = test.before == Before::Nothing && !test.err.empty();
    EXPECT_EQ(names_in(dir_.path()), none ? std::vector<std::string>{} : std::vector<std::string>{"config.toml.d"})
        << test.name;
  }
}

// Settings read as missing are made where no file stands yet: by a rename
// that replaces nothing, else as a second name of the new file, else written
// in place; in a folder made for them, and at the end of a chain of links.
TEST_F(ConfigTest, SettingsReadAsMissingAreMadeWhereNoneStands) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  enum class Where { Here, InANewFolder, AtTheEndOfLinks };
  const struct {
    std::string name;
    Where where;
    SyscallFaults faults;
    bool temporary_kept = false;  // the temporary file is a second name that could not be removed
  } cases[] = {
      {"made", Where::Here, SyscallFaults()},
      {"in a new folder", Where::InANewFolder, SyscallFaults()},
      {"at the end of links", Where::AtTheEndOfLinks, SyscallFaults()},
      {"without a rename that replaces nothing", Where::Here, on_settings().fail_once(Call::Rename, 1, EINVAL)},
      {"on a kernel without that rename", Where::AtTheEndOfLinks, on_settings().fail_once(Call::Rename, 1, ENOSYS)},
      {"without second names", Where::Here,
       on_settings().fail_once(Call::Rename, 1, EINVAL).fail_once(Call::Link, 1, EPERM)},
      {"without a temporary file", Where::Here, on_settings().fail_once(Call::Open, 3, EACCES)},
      {"with its second name kept", Where::Here,
       on_settings().fail_once(Call::Rename, 1, EINVAL).fail_once(Call::Unlink, 1, EIO), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& test = cases[i];
    const std::string folder = dir_.path() + "/case" + std::to_string(i);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    path_ = folder + "/config.toml";
    std::string made = path_;
    if (test.where == Where::InANewFolder) path_ = made = folder + "/new/config.toml";
    if (test.where == Where::AtTheEndOfLinks) {
      ASSERT_EQ(::symlink("middle-config.toml", path_.c_str()), 0);
      ASSERT_EQ(::symlink("real-config.toml", (folder + "/middle-config.toml").c_str()), 0);
      made = folder + "/real-config.toml";
    }
    const std::vector<std::string> before = names_in(folder);
    ProcessOptions options;
    test.faults.apply_to(options);
    ProcessResult result = tolvane({"set", "model", "n"}, options);

    std::vector<std::string> names = before;
    if (test.where != Where::AtTheEndOfLinks) names.push_back(test.where == Where::Here ? "config.toml" : "new");
    if (test.where == Where::AtTheEndOfLinks) names.push_back("real-config.toml");
    std::string err;
    if (test.temporary_kept) {
      std::vector<std::string> added;
      const std::vector<std::string> after = names_in(folder);
      std::ranges::set_difference(after, before, std::back_inserter(added));
      ASSERT_EQ(added.size(), 2u) << test.name;
      err = fmt::format("tolvane: error: {}: the temporary file {}/{} could not be removed: {}\n", path_, folder,
                        added[0], kEio);
      names.push_back(added[0]);
    }
    std::ranges::sort(names);
    EXPECT_EQ(result.err, err) << test.name;
    EXPECT_EQ(result.status, err.empty() ? 0 : 2) << test.name;
    EXPECT_EQ(read_file(made), "model = \"n\"\n") << test.name;
    EXPECT_EQ(mode_of(made), 0666u & ~mask) << test.name;
    EXPECT_EQ(status_of(made).st_nlink, test.temporary_kept ? 2u : 1u) << test.name;
    EXPECT_EQ(names_in(folder), names) << test.name;
    if (test.where == Where::AtTheEndOfLinks) {
      EXPECT_EQ(std::filesystem::read_symlink(path_), "middle-config.toml") << test.name;
    }
  }
}

namespace {

// --- saves whose system calls fail ------------------------------------------

const std::string kOld = "# mine\nmodel = \"old\"\nconcurrency = 20\n";
// kOld after `set model n`: shorter, so that a rewrite in place must cut.
const std::string kNew = "# mine\nmodel = \"n\"\nconcurrency = 20\n";
// A value that makes the text longer, and kOld after `set model` to it.
const std::string kLongerModel = "a-much-longer-model-name";
const std::string kLongerNew = "# mine\nmodel = \"" + kLongerModel + "\"\nconcurrency = 20\n";

// The settings file a case starts from.
enum class Layout {
  Plain,          // config.toml
  HardLinked,     // config.toml and shared.toml, one file: rewritten in place
  LinkChain,      // config.toml -> middle-config.toml -> real-config.toml
  WithAttribute,  // config.toml with a user attribute
  UsersFile,      // config.toml of another user, mode 0640, saved by root
};

// What the save did to the file.
enum class Outcome {
  Replaced,   // a new file with the new text took the old one's place
  InPlace,    // the same file holds the new text
  Untouched,  // the same file holds the old text
};

struct SaveFaultCase {
  std::string name;
  Layout layout;
  SyscallFaults faults;
  // What follows "tolvane: error: {path}: "; empty for a save that succeeds.
  // "{temporary}" stands for the one file left beside the settings file.
  std::string error;
  Outcome outcome;
  std::optional<std::string> text = std::nullopt;  // the file's text when it is neither the old nor the new
  bool attribute_kept = true;
  bool longer = false;  // the value set is kLongerModel, not n
  bool edit_found_none = false;  // the edit read no file: the new text holds only the value
  friend void PrintTo(const SaveFaultCase& c, std::ostream* out) { *out << c.name; }
};

const std::string kLeft = "the temporary file {temporary} could not be removed: " + kEio;

// The first of these calls fails, and so does the removal of the temporary file.
SyscallFaults with_the_temporary_file_kept(Call call, int code) {
  SyscallFaults faults = on_settings();
  faults.fail_once(call, 1, code).fail_once(Call::Unlink, 1, EIO);
  return faults;
}

const std::string kExists = "File exists (os error 17)";

// The errors of a rewrite in place that could not put the old text back.
std::string holding_the_new_text(const std::string& failure, const std::string& restore) {
  return failure + "; the old text could not be put back: " + restore + "; the file holds the new text";
}
std::string holding_neither(const std::string& failure, const std::string& restore, const std::string& finish) {
  return failure + "; the old text could not be put back: " + restore + "; nor could the new text be finished: " +
         finish + "; the file holds neither text";
}

// The edit finds no settings file, nor does the save look for one; the file
// is there when the new one is to take its name.
SyscallFaults came_before_the_new_name() {
  return on_settings().fail_once(Call::Open, 2, ENOENT).fail_once(Call::Stat, 1, ENOENT);
}

class SaveFault : public ConfigTest, public testing::WithParamInterface<SaveFaultCase> {};

// Calls on the settings file, in the order of a `set`: the file is opened,
// read to its end and closed twice (at the start, then by `set`); then its
// links are followed, its status taken, its access checked; a temporary file
// is opened, written, given owner, mode and attributes, flushed, closed and
// renamed over it (a settings file read as missing: renamed without
// replacing, or linked and the temporary name removed); or the file itself is
// opened, its status taken, its old text read, the new one written from the
// start up to its last changed byte, flushed and cut to size, and it is
// closed. A failure there puts the old bytes back, then the old length; when
// that fails, the new text is finished the same way.
TEST_P(SaveFault, FailsWithOneLineOrSavesAndLeavesNothingBeside) {
  const SaveFaultCase& c = GetParam();
  if (c.layout == Layout::UsersFile && ::geteuid() != 0) GTEST_SKIP() << "gives a file to another user as root";
  write(kOld);
  std::string real = path_;
  const std::string shared = dir_.path() + "/shared.toml";
  const std::string middle = dir_.path() + "/middle-config.toml";
  switch (c.layout) {
    case Layout::Plain: break;
    case Layout::HardLinked: ASSERT_EQ(::link(path_.c_str(), shared.c_str()), 0); break;
    case Layout::LinkChain:
      real = dir_.write("real-config.toml", kOld);
      ASSERT_EQ(::unlink(path_.c_str()), 0);
      ASSERT_EQ(::symlink("middle-config.toml", path_.c_str()), 0);
      ASSERT_EQ(::symlink("real-config.toml", middle.c_str()), 0);
      break;
    case Layout::WithAttribute:
      if (set_attribute(path_, "user.tolvane-test", "kept") != 0) {
        GTEST_SKIP() << "the file system takes no user attributes: " << std::strerror(errno);
      }
      break;
    case Layout::UsersFile:
      ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
      ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
      break;
  }
  const struct stat before = status_of(real);
  std::vector<std::string> names = names_in(dir_.path());

  ProcessOptions options;
  c.faults.apply_to(options);
  const std::string& new_text = c.longer ? kLongerNew : kNew;
  ProcessResult result = tolvane({"set", "model", c.longer ? kLongerModel : "n"}, options);

  std::string error = c.error;
  if (const size_t at = error.find("{temporary}"); at != std::string::npos) {
    std::vector<std::string> added;
    std::ranges::set_difference(names_in(dir_.path()), names, std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added[0].starts_with(".config.toml.") && added[0].ends_with("-0.tmp")) << added[0];
    EXPECT_EQ(read_file(dir_.path() + "/" + added[0]), c.edit_found_none ? "model = \"n\"\n" : new_text);
    error.replace(at, 11, dir_.path() + "/" + added[0]);
    names.push_back(added[0]);
    std::ranges::sort(names);
  }
  EXPECT_EQ(result.err, error.empty() ? "" : fmt::format("tolvane: error: {}: {}\n", path_, error));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, error.empty() ? 0 : 2);
  EXPECT_EQ(read_file(real), c.text.value_or(c.outcome == Outcome::Untouched ? kOld : new_text));
  const struct stat after = status_of(real);
  EXPECT_EQ(after.st_ino != before.st_ino, c.outcome == Outcome::Replaced);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(names_in(dir_.path()), names);
  if (c.layout == Layout::HardLinked) {
    EXPECT_EQ(status_of(shared).st_ino, after.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
  }
  if (c.layout == Layout::LinkChain) {
    EXPECT_EQ(std::filesystem::read_symlink(path_), "middle-config.toml");
    EXPECT_EQ(std::filesystem::read_symlink(middle), "real-config.toml");
  }
  if (c.layout == Layout::WithAttribute) {
    EXPECT_EQ(attribute(real, "user.tolvane-test"), c.attribute_kept ? std::optional<std::string>("kept") : std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, SaveFault,
    testing::Values(
        // Only a missing file is made anew: one whose status or links cannot
        // be looked at would lose its other names, its owner and mode, or be
        // put in the place of a link.
        SaveFaultCase{"StatusFails", Layout::Plain, on_settings().fail_once(Call::Stat, 1, EIO), kEio,
                      Outcome::Untouched},
        SaveFaultCase{"StatusOfAHardLinkedFileFails", Layout::HardLinked,
                      on_settings().fail_once(Call::Stat, 1, EIO), kEio, Outcome::Untouched},
        SaveFaultCase{"StatusOfAUsersFileFails", Layout::UsersFile, on_settings().fail_once(Call::Stat, 1, EIO),
                      kEio, Outcome::Untouched},
        SaveFaultCase{"StatusOfTheFirstLinkFails", Layout::LinkChain, on_settings().fail_once(Call::Lstat, 1, EIO),
                      kEio, Outcome::Untouched},
        SaveFaultCase{"StatusOfTheSecondLinkFails", Layout::LinkChain,
                      on_settings().fail_once(Call::Lstat, 2, EIO), kEio, Outcome::Untouched},
        SaveFaultCase{"StatusOfTheLinkedFileFails", Layout::LinkChain,
                      on_settings().fail_once(Call::Lstat, 3, EIO), kEio, Outcome::Untouched},
        SaveFaultCase{"ReadingALinkFails", Layout::LinkChain, on_settings().fail_once(Call::Readlink, 2, EIO), kEio,
                      Outcome::Untouched},
        SaveFaultCase{"AccessCheckFails", Layout::Plain, on_settings().fail_once(Call::Faccessat, 1, EIO), kEio,
                      Outcome::Untouched},
        SaveFaultCase{"ReadingTheSettingsFails", Layout::Plain, on_settings().fail_from(Call::Read, 1, EIO), kEio,
                      Outcome::Untouched},
        // `set` reads the file again: a failure at the start is not its concern.
        SaveFaultCase{"OpeningTheSettingsFailsAtTheStart", Layout::Plain,
                      on_settings().fail_once(Call::Open, 1, EIO), "", Outcome::Replaced},
        SaveFaultCase{"OpeningTheSettingsFailsForTheEdit", Layout::Plain,
                      on_settings().fail_once(Call::Open, 2, EIO), kEio, Outcome::Untouched},
        // A directory that takes no new file: the file is rewritten.
        SaveFaultCase{"TemporaryFileDenied", Layout::Plain, on_settings().fail_once(Call::Open, 3, EACCES), "",
                      Outcome::InPlace},
        SaveFaultCase{"TemporaryFileNotPermitted", Layout::Plain, on_settings().fail_once(Call::Open, 3, EPERM), "",
                      Outcome::InPlace},
        SaveFaultCase{"TemporaryFileOnAReadOnlyFileSystem", Layout::Plain,
                      on_settings().fail_once(Call::Open, 3, EROFS), "", Outcome::InPlace},
        SaveFaultCase{"TemporaryFileDeniedAndTheFileTooBusy", Layout::Plain,
                      on_settings().fail_from(Call::Open, 3, EACCES), "Permission denied (os error 13)",
                      Outcome::Untouched},
        // Another process's temporary file of the same name is left alone.
        SaveFaultCase{"TemporaryNameTaken", Layout::Plain, on_settings().fail_once(Call::Open, 3, EEXIST), "",
                      Outcome::Replaced},
        SaveFaultCase{"EveryTemporaryNameTaken", Layout::Plain, on_settings().fail_from(Call::Open, 3, EEXIST),
                      "File exists (os error 17)", Outcome::Untouched},
        SaveFaultCase{"TemporaryFileCannotBeMade", Layout::Plain, on_settings().fail_once(Call::Open, 3, ENOSPC),
                      kEnospc, Outcome::Untouched},
        SaveFaultCase{"ClosingTheTemporaryFileFails", Layout::Plain, on_settings().fail_once(Call::Close, 3, EIO),
                      kEio, Outcome::Untouched},
        // What the new file cannot be given, it keeps by a rewrite in place.
        SaveFaultCase{"OwnerCannotBeGiven", Layout::Plain, on_settings().fail_once(Call::Fchown, 1, EPERM), "",
                      Outcome::InPlace},
        SaveFaultCase{"ModeCannotBeGiven", Layout::Plain, on_settings().fail_once(Call::Fchmod, 1, EPERM), "",
                      Outcome::InPlace},
        SaveFaultCase{"AttributesCannotBeListed", Layout::WithAttribute,
                      on_settings().fail_once(Call::ListAttributes, 1, EIO), "", Outcome::InPlace},
        SaveFaultCase{"AttributesUnsupported", Layout::Plain,
                      on_settings().fail_once(Call::ListAttributes, 1, ENOTSUP), "", Outcome::Replaced},
        SaveFaultCase{"AttributeListGrewMeanwhile", Layout::WithAttribute,
                      on_settings().fail_once(Call::ListAttributes, 2, ERANGE), "", Outcome::Replaced},
        SaveFaultCase{"AttributeCannotBeRead", Layout::WithAttribute,
                      on_settings().fail_once(Call::GetAttribute, 1, EIO), "", Outcome::InPlace},
        SaveFaultCase{"AttributesCannotBeListedOnceCounted", Layout::WithAttribute,
                      on_settings().fail_once(Call::ListAttributes, 2, EIO), "", Outcome::InPlace},
        SaveFaultCase{"AttributeCannotBeReadOnceMeasured", Layout::WithAttribute,
                      on_settings().fail_once(Call::GetAttribute, 2, EIO), "", Outcome::InPlace},
        SaveFaultCase{"AttributeGrewMeanwhile", Layout::WithAttribute,
                      on_settings().fail_once(Call::GetAttribute, 2, ERANGE), "", Outcome::Replaced},
        SaveFaultCase{"AttributeRemovedMeanwhile", Layout::WithAttribute,
                      on_settings().fail_once(Call::GetAttribute, 1, ENODATA), "", Outcome::Replaced, std::nullopt,
                      false},
        SaveFaultCase{"AttributeCannotBeGiven", Layout::WithAttribute,
                      on_settings().fail_once(Call::SetAttribute, 1, EPERM), "", Outcome::InPlace},
        // Errors that show only when the new file is flushed (a quota, a
        // network file system) keep the old one.
        SaveFaultCase{"FlushFails", Layout::Plain, on_settings().fail_once(Call::Fsync, 1, EDQUOT), kEdquot,
                      Outcome::Untouched},
        // A file mounted on its own name, or someone else's in a sticky
        // directory, is rewritten; any other refusal keeps the old file.
        SaveFaultCase{"ReplacementBusy", Layout::Plain, on_settings().fail_once(Call::Rename, 1, EBUSY), "",
                      Outcome::InPlace},
        SaveFaultCase{"ReplacementNotPermitted", Layout::Plain, on_settings().fail_once(Call::Rename, 1, EPERM), "",
                      Outcome::InPlace},
        SaveFaultCase{"ReplacementDenied", Layout::Plain, on_settings().fail_once(Call::Rename, 1, EACCES), "",
                      Outcome::InPlace},
        SaveFaultCase{"ReplacementAcrossDevices", Layout::Plain, on_settings().fail_once(Call::Rename, 1, EXDEV),
                      "Invalid cross-device link (os error 18)", Outcome::Untouched},
        SaveFaultCase{"ReplacementFails", Layout::Plain, on_settings().fail_once(Call::Rename, 1, EIO), kEio,
                      Outcome::Untouched},
        // A temporary file that cannot be removed is named, and the old
        // file is not rewritten.
        SaveFaultCase{"OwnerCannotBeGivenNorTheTemporaryFileRemoved", Layout::Plain,
                      with_the_temporary_file_kept(Call::Fchown, EPERM), kLeft, Outcome::Untouched},
        SaveFaultCase{"FlushFailsAndTheTemporaryFileStays", Layout::Plain,
                      with_the_temporary_file_kept(Call::Fsync, EDQUOT), kEdquot + "; " + kLeft, Outcome::Untouched},
        SaveFaultCase{"ReplacementBusyAndTheTemporaryFileStays", Layout::Plain,
                      with_the_temporary_file_kept(Call::Rename, EBUSY), kLeft, Outcome::Untouched},
        SaveFaultCase{"ReplacementFailsAndTheTemporaryFileStays", Layout::Plain,
                      with_the_temporary_file_kept(Call::Rename, EXDEV),
                      "Invalid cross-device link (os error 18); " + kLeft, Outcome::Untouched},
        // In place: a failure before the first write changes nothing; one
        // after it puts the old text back.
        SaveFaultCase{"OpeningTheFileInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Open, 3, EIO),
                      kEio, Outcome::Untouched},
        SaveFaultCase{"StatusInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Fstat, 1, EIO), kEio,
                      Outcome::Untouched},
        SaveFaultCase{"ReadingTheOldTextInPlaceFails", Layout::HardLinked,
                      on_settings().fail_once(Call::Read, 5, EIO), kEio, Outcome::Untouched},
        SaveFaultCase{"RewindingInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Lseek, 1, EIO),
                      kEio, Outcome::Untouched},
        SaveFaultCase{"FlushInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Fsync, 1, EDQUOT),
                      kEdquot, Outcome::Untouched},
        SaveFaultCase{"CutInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Ftruncate, 1, EIO), kEio,
                      Outcome::Untouched},
        // The new text is whole and flushed; the close still reports.
        SaveFaultCase{"ClosingInPlaceFails", Layout::HardLinked, on_settings().fail_once(Call::Close, 3, EIO), kEio,
                      Outcome::InPlace},
        // A cut that is refused leaves the new text's bytes over the old
        // ones: they go back, and the old length still stands.
        SaveFaultCase{"EveryCutInPlaceFails", Layout::HardLinked, on_settings().fail_from(Call::Ftruncate, 1, EIO),
                      kEio, Outcome::Untouched},
        // A write refused before it wrote anything leaves nothing to put back:
        // no further call is made.
        SaveFaultCase{"WriteInPlaceRefusedAtOnce", Layout::HardLinked,
                      on_settings().fail_once(Call::Write, 1, ENOSPC).fail_from(Call::Lseek, 2, EIO), kEnospc,
                      Outcome::Untouched},
        // A longer text written part-way past the old end: the old bytes go
        // back and the file is cut to the old length.
        SaveFaultCase{"LongerWriteInPlaceFailsPastTheOldEnd", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_once(Call::Write, 3, ENOSPC), kEnospc, Outcome::Untouched,
                      std::nullopt, true, true},
        SaveFaultCase{"LongerTextInPlaceFlushFails", Layout::HardLinked, on_settings().fail_once(Call::Fsync, 1, EIO),
                      kEio, Outcome::Untouched, std::nullopt, true, true},
        // When the old text cannot be put back, the new one is finished
        // instead, and the error says the file holds it.
        // Every write after the first refused: the new text needs none.
        SaveFaultCase{"FlushInPlaceFailsAndTheOldTextIsRefused", Layout::HardLinked,
                      on_settings().fail_from(Call::Fsync, 1, EIO).fail_from(Call::Write, 2, ENOSPC),
                      holding_the_new_text(kEio, kEnospc), Outcome::InPlace},
        SaveFaultCase{"LongerTextInPlaceFlushFailsAndTheOldTextIsRefused", Layout::HardLinked,
                      on_settings().fail_from(Call::Fsync, 1, EIO).fail_from(Call::Write, 2, ENOSPC),
                      holding_the_new_text(kEio, kEnospc), Outcome::InPlace, std::nullopt, true, true},
        SaveFaultCase{"CutInPlaceFailsOnceAndTheOldTextIsRefused", Layout::HardLinked,
                      on_settings().fail_once(Call::Ftruncate, 1, EIO).fail_once(Call::Write, 2, ENOSPC),
                      holding_the_new_text(kEio, kEnospc), Outcome::InPlace},
        SaveFaultCase{"LongerTextInPlaceFlushFailsAndTheOldLengthIsRefused", Layout::HardLinked,
                      on_settings().fail_once(Call::Fsync, 1, EIO).fail_from(Call::Ftruncate, 1, EIO),
                      holding_the_new_text(kEio, kEio), Outcome::InPlace, std::nullopt, true, true},
        SaveFaultCase{"WriteInPlaceFailsPartwayAndTheRestoreCannotRewind", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_once(Call::Write, 2, ENOSPC).fail_once(Call::Lseek, 2, EIO),
                      holding_the_new_text(kEnospc, kEio), Outcome::InPlace},
        SaveFaultCase{"FlushInPlaceFailsAndTheRestoreStopsPartway", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_once(Call::Fsync, 1, EIO).fail_once(Call::Write, 4, ENOSPC),
                      holding_the_new_text(kEio, kEnospc), Outcome::InPlace},
        // Neither text can be had: the error says so.
        SaveFaultCase{"FlushInPlaceFailsAndNeitherLengthCanBeHad", Layout::HardLinked,
                      on_settings()
                          .fail_from(Call::Fsync, 1, EIO)
                          .fail_once(Call::Write, 2, ENOSPC)
                          .fail_from(Call::Ftruncate, 1, EIO),
                      holding_neither(kEio, kEnospc, kEio), Outcome::InPlace, kNew + kOld.substr(kNew.size())},
        SaveFaultCase{"EveryCutInPlaceFailsAndTheOldTextIsRefused", Layout::HardLinked,
                      on_settings().fail_from(Call::Ftruncate, 1, EIO).fail_once(Call::Write, 2, ENOSPC),
                      holding_neither(kEio, kEnospc, kEio), Outcome::InPlace, kNew + kOld.substr(kNew.size())},
        SaveFaultCase{"EveryWriteInPlaceAfterTheFirstFails", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_from(Call::Write, 2, ENOSPC),
                      holding_neither(kEnospc, kEnospc, kEnospc), Outcome::InPlace,
                      kNew.substr(0, 20) + kOld.substr(20)},
        SaveFaultCase{"WriteInPlaceFailsPartwayAndNoRewindWorks", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_once(Call::Write, 2, ENOSPC).fail_from(Call::Lseek, 2, EIO),
                      holding_neither(kEnospc, kEio, kEio), Outcome::InPlace, kNew.substr(0, 20) + kOld.substr(20)},
        SaveFaultCase{"FlushInPlaceFailsAndTheRestoreAndFinishStopPartway", Layout::HardLinked,
                      on_settings().short_pieces(20).fail_once(Call::Fsync, 1, EIO).fail_from(Call::Write, 4, ENOSPC),
                      holding_neither(kEio, kEnospc, kEnospc), Outcome::InPlace,
                      kOld.substr(0, 20) + kNew.substr(20) + kOld.substr(kNew.size())},
        SaveFaultCase{"LongerTextInPlaceNeitherLengthNorNewText", Layout::HardLinked,
                      on_settings()
                          .fail_once(Call::Fsync, 1, EIO)
                          .fail_from(Call::Ftruncate, 1, EIO)
                          .fail_once(Call::Write, 3, ENOSPC),
                      holding_neither(kEio, kEio, kEnospc), Outcome::InPlace, kOld + kLongerNew.substr(kOld.size()),
                      true, true},
        // Settings read as missing are saved only where no file stands: one
        // that came meanwhile is left as it is.
        SaveFaultCase{"AFileCameAfterTheEditFoundNone", Layout::Plain, on_settings().fail_once(Call::Open, 2, ENOENT),
                      kExists, Outcome::Untouched},
        SaveFaultCase{"AHardLinkedFileCameAfterTheEditFoundNone", Layout::HardLinked,
                      on_settings().fail_once(Call::Open, 2, ENOENT), kExists, Outcome::Untouched},
        SaveFaultCase{"AUsersFileCameAfterTheEditFoundNone", Layout::UsersFile,
                      on_settings().fail_once(Call::Open, 2, ENOENT), kExists, Outcome::Untouched},
        SaveFaultCase{"ALinkedFileCameAfterTheEditFoundNone", Layout::LinkChain,
                      on_settings().fail_once(Call::Open, 2, ENOENT), kExists, Outcome::Untouched},
        SaveFaultCase{"AFileCameBeforeTheNewOneIsNamed", Layout::Plain, came_before_the_new_name(), kExists,
                      Outcome::Untouched},
        SaveFaultCase{"AFileCameBeforeTheNewOneIsNamedWithoutARenameThatKeepsIt", Layout::Plain,
                      came_before_the_new_name().fail_once(Call::Rename, 1, EINVAL), kExists, Outcome::Untouched},
        SaveFaultCase{"AFileCameBeforeTheNewOneIsNamedOnAKernelWithoutThatRename", Layout::Plain,
                      came_before_the_new_name().fail_once(Call::Rename, 1, ENOSYS), kExists, Outcome::Untouched},
        SaveFaultCase{.name = "AFileCameBeforeTheNewOneIsNamedAndTheTemporaryFileStays",
                      .layout = Layout::Plain,
                      .faults = came_before_the_new_name().fail_once(Call::Unlink, 1, EIO),
                      .error = kExists + "; " + kLeft,
                      .outcome = Outcome::Untouched,
                      .edit_found_none = true},
        SaveFaultCase{"AFileCameBeforeTheNewOneIsWrittenInPlace", Layout::Plain,
                      came_before_the_new_name().fail_once(Call::Rename, 1, EPERM), kExists, Outcome::Untouched},
        SaveFaultCase{"AFileCameBeforeTheNewOneIsWrittenInPlaceForWantOfSecondNames", Layout::Plain,
                      came_before_the_new_name().fail_once(Call::Rename, 1, EINVAL).fail_once(Call::Link, 1, EPERM),
                      kExists, Outcome::Untouched}),
    CaseName());

}  // namespace
