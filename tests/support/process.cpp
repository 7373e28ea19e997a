/*
 * Runs a program as a child with chosen arguments, environment, standard input and working
 * directory, and collects its output and error streams through non-blocking pipes in one poll loop
 * that also feeds its input. The loop ends once both output pipes close; past the timeout the
 * child goes to kill_child first. The result holds both streams and the exit status. TempDir makes
 * a fresh directory under the system's temporary directory and removes it, with its contents, when
 * destroyed.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process_group.h"

namespace {

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  // A child that exits before it has read all of its input must not take the
  // test down with it: the write then fails with EPIPE and input ends there.
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  // A stdin_fd of the test's own wins over stdin_data; input goes through a pipe only when there
  // is data and no such descriptor.
  const bool feed_input = options.stdin_data && options.stdin_fd < 0;
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if (feed_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::vector<std::string> env_strings;
  // Without inherit_env the child sees only PATH (the test's own, or /usr/bin:/bin when none is
  // set) and options.env.
  if (options.inherit_env) {
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  } else if (!options.env.contains("PATH")) {  // a PATH of the test's own replaces it
    const char* path = std::getenv("PATH");
    env_strings.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Taken only after every string is in place: a later push could move the strings and leave these
  // pointers dangling.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  const pid_t pid = start_child([&] {
    if (options.stdin_fd >= 0) {
      ::dup2(options.stdin_fd, 0);
    } else if (feed_input) {
      ::dup2(in_pipe[0], 0);
    } else {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
    }
    ::dup2(options.stdout_fd >= 0 ? options.stdout_fd : out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // Nothing else of the test process (the mock's sockets, a test runner's
    // pipes) reaches the child: it starts with the standard streams alone.
    ::close_range(3, ~0U, 0);
    // 126 and 127 tell a failed chdir and a failed execve apart in the status the test reads.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  });
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int in_fd = -1;
  if (feed_input) {
    ::close(in_pipe[0]);
    in_fd = in_pipe[1];
    // Non-blocking, so a full input pipe cannot stall the loop while the child waits for its
    // output to be read.
    set_nonblocking(in_fd);
  }
  set_nonblocking(out_pipe[0]);
  set_nonblocking(err_pipe[0]);

  ProcessResult result;
  size_t written = 0;
  const std::string empty;
  const std::string& input = options.stdin_data ? *options.stdin_data : empty;
  // Empty input: closed at once, so the child reads end of input right away.
  if (in_fd >= 0 && input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(options.timeout_seconds * 1000));
  bool killed = false;
  bool mark_reached = false;
  char buffer[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_fd >= 0) { out_i = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { err_i = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (in_fd >= 0) { in_i = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The child is killed only once; after that the deadline moves 5 seconds on each time it
    // passes, and the loop keeps waiting for the pipes to close.
    if (left.count() <= 0) {
      if (!killed) kill_child(pid);
      killed = true;
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      continue;
    }
    int r = ::poll(fds, n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A read of 0 (end, or POLLHUP) or a real error closes the stream; EAGAIN and EINTR leave it
    // open for the next poll.
    auto drain = [&](int& fd, int index, std::string& into) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        into.append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(out_fd, out_i, result.out);
    // Searched in all output so far, so a mark split across two reads is still found; once output
    // is closed here, the child's later writes to it meet a closed pipe.
    if (options.mark && !mark_reached && result.out.find(options.mark->text) != std::string::npos) {
      mark_reached = true;
      if (options.mark->close_output && out_fd >= 0) {
        ::close(out_fd);
        out_fd = -1;
      }
      options.mark->reached->open();
    }
    drain(err_fd, err_i, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(in_fd, input.data() + written, input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // When the child exits early the write fails with EPIPE (SIGPIPE is ignored), and input ends
      // there.
      if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  const int status = wait_child(pid);
  // For example exit(3) gives 3, and death by SIGKILL (9) gives 137.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  return result;
}

ProcessResult run_tolvane(const std::vector<std::string>& args, const ProcessOptions& options) {
  return run_process(TOLVANE_BINARY, args, options);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvane-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the directory's real path.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::filesystem::path full = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream file(full, std::ios::binary);
  file << content;
  return full.string();
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream buffer;
  buffer << file.rdbuf();
  return buffer.str();
}
