// The processes a test starts end with the test: whether the test process is
// killed or ends, or the run that started them ends or is timed out, nothing
// they started in turn keeps running.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "process_group.h"

namespace {

// The processes that run with exactly these arguments (a zombie has none).
std::vector<pid_t> running(const std::string& args) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_file(entry.path().string() + "/cmdline") == args) found.push_back(std::stoi(name));
  }
  return found;
}

// Waits while `still` holds, a minute at most: only a safety net.
bool wait_while(const std::function<bool()>& still) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (still()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stand-in for a test process: a copy of this one, which starts `command`
// as a test would, waits until `args` run, and then ends as `end` does.
ProcessResult stand_in(const std::string& command, const std::string& args, const std::function<void()>& end) {
  const pid_t pid = start_child([&] {
    start_child([&] {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    });
    wait_while([&] { return running(args).empty(); });
    end();
  });
  const int status = wait_child(pid);
  return {"", "", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

TEST(ChildProcesses, NoneOutlivesWhatStartedIt) {
  TempDir dir;
  // A cat that opens a FIFO nobody writes to waits for good, and its
  // arguments name it alone.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cat = std::string("cat\0", 4) + fifo + '\0';
  // The shell's own child, in the background; unless redirected, it holds
  // the run's output open.
  const std::string held = "cat '" + fifo + "' &";
  const std::string left = "cat '" + fifo + "' >/dev/null 2>&1 &";
  ProcessOptions timed_out;
  timed_out.timeout_seconds = 1;
  struct Case {
    const char* name;
    std::function<ProcessResult()> run;
    ProcessResult expected;
  };
  const Case cases[] = {
      {"the test process killed", [&] { return stand_in(left + " wait", cat, [] { ::raise(SIGKILL); }); },
       {"", "", 128 + SIGKILL}},
      {"the test process ended", [&] { return stand_in(left + " wait", cat, [] { ::_exit(0); }); }, {"", "", 0}},
      {"a run timed out", [&] { return run_process("/bin/sh", {"-c", held + " wait"}, timed_out); },
       {"", "", 128 + SIGKILL}},
      {"a run ended", [&] { return run_process("/bin/sh", {"-c", left}); }, {"", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = c.run();
    EXPECT_EQ(result.out, c.expected.out);
    EXPECT_EQ(result.err, c.expected.err);
    EXPECT_EQ(result.status, c.expected.status);
    EXPECT_TRUE(wait_while([&] { return !running(cat).empty(); }));
    for (pid_t stray : running(cat)) ::kill(stray, SIGKILL);
  }
}

}  // namespace
