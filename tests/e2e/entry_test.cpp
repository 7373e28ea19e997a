// The process entry through the built binary: standard descriptors that are
// closed at start, a standard error nobody reads, the runtime's worker count
// and the program's name in usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "help_texts.h"
#include "process.h"

namespace {

ProcessOptions empty_home(const TempDir& home) {
  ProcessOptions options;
  options.env = {{"HOME", home.path()}};
  return options;
}

// The target of /proc/{pid}/{name}, or empty while there is none.
std::string proc_link(const std::string& pid, const std::string& name) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + pid + "/" + name, error);
  return error ? std::string() : target.string();
}

TEST(ProcessEntry, ClosedStandardDescriptorsBecomeTheNullDevice) {
  TempDir dir;
  const std::string input = dir.path() + "/input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const std::string pid_file = dir.path() + "/pid";
  const std::string settings = dir.write("config.toml", "base-url = \"http://127.0.0.1:9\"\n");
  ProcessOptions options;
  options.env = {{"TOLVANE_CONFIG", settings}, {"OPENROUTER_API_KEY", "test-key"}};
  options.timeout_seconds = 90;  // only for a run that went wrong and hangs

  // The run blocks opening the FIFO, which leaves time to look at its descriptors.
  ProcessResult result;
  std::thread shell([&] {
    result = run_process("/bin/sh",
                         {"-c", "\"$0\" filter Q \"$1\" <&- >&- 2>&- & echo $! > \"$2\"; wait $!", TOLVANE_BINARY,
                          input, pid_file},
                         options);
  });

  // Only a run that went wrong keeps the test waiting this long.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string pid;
  std::vector<std::string> links(3);
  auto started = [&] {
    if (pid.empty()) {
      std::string text = read_file(pid_file);
      if (text.empty() || text.back() != '\n') return false;
      pid = text.substr(0, text.size() - 1);
    }
    if (proc_link(pid, "exe") != std::filesystem::canonical(TOLVANE_BINARY).string()) return false;
    for (int fd = 0; fd < 3; ++fd) links[fd] = proc_link(pid, "fd/" + std::to_string(fd));
    return !links[0].empty() && !links[1].empty() && !links[2].empty();
  };
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(links, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  // An input that ends at once: no records, so nothing kept.
  int writer = -1;
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    writer = ::open(input.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (writer >= 0) ::close(writer);
  shell.join();
  EXPECT_EQ(result.status, 1);
}

// Runs tolvane with its standard error on a pipe that has no reader left.
ProcessResult run_with_dead_stderr(const TempDir& dir, const std::vector<std::string>& args,
                                   const ProcessOptions& options) {
  const std::string fifo = dir.path() + "/stderr";
  ::mkfifo(fifo.c_str(), 0600);
  std::vector<std::string> sh_args = {"-c", "exec 3<>\"$1\" 4>\"$1\" 3<&- && shift && exec \"$0\" \"$@\" 2>&4 4>&-",
                                      TOLVANE_BINARY, fifo};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return run_process("/bin/sh", sh_args, options);
}

TEST(ProcessEntry, LostStandardErrorKeepsTheStatus) {
  TempDir dir;
  ProcessOptions options = empty_home(dir);
  EXPECT_EQ(run_with_dead_stderr(dir, {"frob"}, options).status, 2);
  EXPECT_EQ(run_with_dead_stderr(dir, {}, options).status, 2);

  const std::string settings = dir.write("config.toml", "model = []\n");
  options.env["TOLVANE_CONFIG"] = settings;
  EXPECT_EQ(run_with_dead_stderr(dir, {"filter", "Q"}, options).status, 2);
}

TEST(ProcessEntry, WorkerCountFromTheEnvironment) {
  TempDir home;
  struct Case {
    std::string workers;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {"2", "tolvane 0.2.1\n", "", 0},
      {"abc", "",
       "tolvane: error: Failed building the Runtime: TOLVANE_WORKER_THREADS must be a positive integer, not 'abc'\n",
       101},
      {"0", "", "tolvane: error: Failed building the Runtime: TOLVANE_WORKER_THREADS must be a positive integer, not '0'\n",
       101},
  };
  for (const Case& test : cases) {
    ProcessOptions options = empty_home(home);
    options.env["TOLVANE_WORKER_THREADS"] = test.workers;
    ProcessResult result = run_tolvane({"-V"}, options);
    EXPECT_EQ(result.out, test.out) << test.workers;
    EXPECT_EQ(result.err, test.err) << test.workers;
    EXPECT_EQ(result.status, test.status) << test.workers;
  }
}

// A run of one record on a system whose libcurl cannot be loaded: an empty
// file in `dir` stands in for it.
ProcessOptions without_libcurl(const TempDir& dir) {
  dir.write("libcurl.so.4", "");
  ProcessOptions options = empty_home(dir);
  options.env["LD_LIBRARY_PATH"] = dir.path();
  options.env["OPENROUTER_API_KEY"] = "test-key";
  options.stdin_data = "a record\n";
  return options;
}

// libcurl is loaded only when a run needs it; a run on a system whose libcurl
// cannot be loaded ends with its error.
TEST(ProcessEntry, ARunWithoutALoadableLibcurlEndsWithItsError) {
  TempDir dir;
  ProcessResult result = run_tolvane({"filter", "Q"}, without_libcurl(dir));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "tolvane: error: cannot start the HTTP client: libcurl could not be loaded\n");
  EXPECT_EQ(result.status, 2);
}

// A sound base-url cannot be judged without libcurl's URL parser: every
// command that reads the settings names the missing library and calls no value
// invalid, and `config path`, which reads none, still works.
TEST(ProcessEntry, WithoutALoadableLibcurlABaseUrlIsNotCalledInvalid) {
  TempDir dir;
  const std::string url = "http://127.0.0.1:9/v";
  const std::string settings = dir.write("config.toml", fmt::format("base-url = \"{}\"\n", url));
  const std::string in_file =
      fmt::format("tolvane: error: {}: cannot check '{}' for `base-url`: libcurl could not be loaded\n", settings, url);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::vector<Case> cases = {
      {{"filter", "Q"}, "", in_file, 2},
      {{"config", "list"}, "", in_file, 2},
      {{"config", "get", "model"}, "", in_file, 2},
      // The value to be set is judged first, and is not called invalid either.
      {{"config", "set", "base-url", url}, "",
       fmt::format("tolvane: error: cannot check '{}' for `base-url`: libcurl could not be loaded\n", url), 2},
      {{"config", "path"}, settings + "\n", "", 0},
  };
  ProcessOptions options = without_libcurl(dir);
  options.env["TOLVANE_CONFIG"] = settings;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    ProcessResult result = run_tolvane(c.args, options);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_EQ(read_file(settings), fmt::format("base-url = \"{}\"\n", url));

}

TEST(ProcessEntry, UsageNamesTolvaneWhateverTheFileIsCalled) {
  TempDir dir;
  const std::string other = dir.path() + "/other-name";
  std::filesystem::create_symlink(std::filesystem::canonical(TOLVANE_BINARY), other);
  ProcessResult result = run_process(other, {"filter"}, empty_home(dir));
  EXPECT_EQ(result.err, usage_error("the following required arguments were not provided:\n  <QUESTION>",
                                    "tolvane filter [OPTIONS] <QUESTION> [FILES]..."));
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(run_process(other, {"--version"}, empty_home(dir)).out, "tolvane 0.2.1\n");
}

}  // namespace
