#include "auth/keychain.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "text.h"
#include "unicode.h"

extern char** environ;

namespace {

constexpr std::string_view kService = "tolvane";
constexpr int kStatusMissing = 44;
// What is kept of each of the tool's output streams: far more than any
// password or message of it, far less than a tool that writes without end
// would take.
constexpr size_t kMaxToolOutput = size_t{4} << 20;

bool is_utf8(std::string_view bytes) { return scan_utf8(bytes).valid; }

struct ToolResult {
  std::string out;
  std::string err;
  int wait_status = 0;
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(IoError::from_errno(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  // Our ends must not leak into the tool (it would hold its own input open
  // and never see it end); its ends are duplicated onto 0, 1, 2.
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  }
  return pipe;
}

class SpawnActions {
 public:
  static std::expected<std::unique_ptr<SpawnActions>, IoError> make() {
    auto actions = std::unique_ptr<SpawnActions>(new SpawnActions);
    if (int error = posix_spawn_file_actions_init(&actions->actions_); error != 0) {
      actions->made_ = false;
      return std::unexpected(IoError::from_errno(error));
    }
    return actions;
  }
  ~SpawnActions() {
    if (made_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  SpawnActions() = default;
  posix_spawn_file_actions_t actions_;
  bool made_ = true;
};

// SIGCHLD back at its default while the tool runs. A parent may have started
// us with it ignored (some daemons and script runtimes do): the system would
// then reap the tool itself and its exit status would be lost to our wait.
class DefaultChildSignal {
 public:
  DefaultChildSignal() {
    struct sigaction current = {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0) return;
    const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
    if (!ignored && (current.sa_flags & SA_NOCLDWAIT) == 0) return;
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    // Should this fail, the wait reports what became of the tool.
    if (::sigaction(SIGCHLD, &fallback, nullptr) == 0) previous_ = current;
  }
  ~DefaultChildSignal() {
    if (previous_) ::sigaction(SIGCHLD, &*previous_, nullptr);
  }
  DefaultChildSignal(const DefaultChildSignal&) = delete;
  DefaultChildSignal& operator=(const DefaultChildSignal&) = delete;

 private:
  std::optional<struct sigaction> previous_;
};

std::expected<void, IoError> wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// Runs `tool` with `args`, writing `input` to its standard input (the null
// device when absent) while reading its standard error, and its standard
// output when `capture_out` is set (else the null device), all at once so
// that no full pipe can stall it. No shell and no search path are involved.
// A tool that fails us (a read, a write or a poll that fails, more output
// than any answer of it holds) is killed before its input is closed, so that
// it never acts on a command cut short, and it is always waited for.
std::expected<ToolResult, IoError> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                            std::optional<std::string_view> input, bool capture_out) {
  std::optional<Pipe> in_pipe, out_pipe;
  if (input) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    in_pipe = std::move(*pipe);
  }
  if (capture_out) {
    auto pipe = make_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    out_pipe = std::move(*pipe);
  }
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  auto made = SpawnActions::make();
  if (!made) return std::unexpected(made.error());
  posix_spawn_file_actions_t* actions = (*made)->get();
  int action_error = in_pipe ? posix_spawn_file_actions_adddup2(actions, in_pipe->read.get(), STDIN_FILENO)
                             : posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (action_error == 0) {
    action_error = out_pipe ? posix_spawn_file_actions_adddup2(actions, out_pipe->write.get(), STDOUT_FILENO)
                            : posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (action_error == 0) action_error = posix_spawn_file_actions_adddup2(actions, err_pipe->write.get(), STDERR_FILENO);
  if (action_error != 0) return std::unexpected(IoError::from_errno(action_error));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  DefaultChildSignal child_signal;
  pid_t pid;
  int spawn_error = ::posix_spawn(&pid, tool.c_str(), actions, nullptr, argv.data(), environ);
  if (spawn_error != 0) return std::unexpected(IoError::from_errno(spawn_error));

  // Only our ends stay open here, so each pipe ends when the tool closes its end.
  Fd in_fd, out_fd, err_fd = std::move(err_pipe->read);
  err_pipe->write.reset();
  if (in_pipe) {
    in_pipe->read.reset();
    in_fd = std::move(in_pipe->write);
#ifdef F_SETNOSIGPIPE
    ::fcntl(in_fd.get(), F_SETNOSIGPIPE, 1);
#endif
    if (input->empty()) in_fd.reset();
  }
  if (out_pipe) {
    out_pipe->write.reset();
    out_fd = std::move(out_pipe->read);
  }

  ToolResult result;
  std::optional<IoError> failure;
  std::string_view pending = input.value_or(std::string_view{});
  char buffer[4096];
  while (!failure && (in_fd.get() >= 0 || out_fd.get() >= 0 || err_fd.get() >= 0)) {
    pollfd fds[3];
    nfds_t count = 0;
    if (in_fd.get() >= 0) fds[count++] = {in_fd.get(), POLLOUT, 0};
    if (out_fd.get() >= 0) fds[count++] = {out_fd.get(), POLLIN, 0};
    if (err_fd.get() >= 0) fds[count++] = {err_fd.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno != EINTR) failure = IoError::from_errno(errno);
      continue;
    }
    for (nfds_t k = 0; k < count && !failure; ++k) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_fd.get()) {
        // A pipe that polls writable takes PIPE_BUF bytes without blocking.
        ssize_t written;
        do {
          written = ::write(in_fd.get(), pending.data(), std::min(pending.size(), size_t{PIPE_BUF}));
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
          failure = IoError::from_errno(errno);
        } else if (written == 0) {
          failure = IoError::write_zero();
        } else {
          pending.remove_prefix(static_cast<size_t>(written));
          // Closing standard input ends the tool's interactive mode.
          if (pending.empty()) in_fd.reset();
        }
        continue;
      }
      Fd& fd = fds[k].fd == out_fd.get() ? out_fd : err_fd;
      std::string& sink = fds[k].fd == out_fd.get() ? result.out : result.err;
      ssize_t got;
      do {
        got = ::read(fd.get(), buffer, sizeof buffer);
      } while (got < 0 && errno == EINTR);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
        if (sink.size() > kMaxToolOutput) failure = IoError::from_errno(EFBIG);
      } else if (got == 0) {
        fd.reset();
      } else {
        failure = IoError::from_errno(errno);
      }
    }
  }
  // Killed while our end of its input is still open: a tool that failed us
  // never sees a partial command end.
  if (failure) ::kill(pid, SIGKILL);
  in_fd.reset();
  out_fd.reset();
  err_fd.reset();
  auto waited = wait_for(pid, result.wait_status);
  if (failure) return std::unexpected(*failure);
  if (!waited) return std::unexpected(waited.error());
  return result;
}

std::vector<std::string> item_arguments(const KeychainCredential& credential, std::string_view command) {
  return {std::string(command), "-s", credential.service, "-a", credential.account};
}

// The password in the tool's output, without the line feed the tool adds.
std::string_view without_line_feed(std::string_view out) {
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return out;
}

// A secret stands as one double-quoted word on the tool's command line, which
// has no escapes: anything that could end the word or the line is refused
// rather than let it change the command.
bool fits_command_word(std::string_view secret) {
  for (char c : secret) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

std::shared_mutex store_lock;
std::shared_ptr<const KeychainStore> default_store;

}  // namespace

StoreError security_failure(std::string_view tool, std::string_view error_output) {
  std::string text = decode_utf8_lossy(error_output);
  return StoreError{StoreError::Access{fmt::format("{}: {}", tool, trim_white_space(text))}};
}

std::expected<std::string, StoreError> run_security(const KeychainCredential& credential, std::string_view command,
                                                    std::optional<std::string_view> extra) {
  auto args = item_arguments(credential, command);
  if (extra) args.emplace_back(*extra);
  auto result = run_tool(credential.tool, args, std::nullopt, true);
  if (!result) return std::unexpected(StoreError{StoreError::System{result.error()}});
  int status = result->wait_status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::move(result->out);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kStatusMissing) return std::unexpected(StoreError{StoreError::Missing{}});
  return std::unexpected(security_failure(credential.tool, result->err));
}

std::expected<void, StoreError> store_secret(const KeychainCredential& credential, std::string_view secret) {
  if (!is_utf8(secret)) return std::unexpected(StoreError{StoreError::BadArgument{"secret", "not UTF-8"}});
  if (!fits_command_word(secret)) {
    return std::unexpected(
        StoreError{StoreError::BadArgument{"secret", "holds white space, a quote, a backslash or a control character"}});
  }
  std::string line = fmt::format("add-generic-password -U -s {} -a {} -w \"{}\"\n", credential.service,
                                 credential.account, secret);
  auto result = run_tool(credential.tool, {"-i"}, line, false);
  if (!result) return std::unexpected(StoreError{StoreError::System{result.error()}});
  // In interactive mode the tool may exit 0 after a failed command: whatever
  // it says on standard error is the failure.
  if (!result->err.empty()) return std::unexpected(security_failure(credential.tool, result->err));
  int status = result->wait_status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == kStatusMissing) return std::unexpected(StoreError{StoreError::Missing{}});
  return std::unexpected(security_failure(credential.tool, ""));
}

std::expected<std::string, StoreError> KeychainCredential::get_password() const {
  auto out = run_security(*this, "find-generic-password", "-w");
  if (!out) return std::unexpected(out.error());
  std::string_view password = without_line_feed(*out);
  if (!is_utf8(password)) return std::unexpected(StoreError{StoreError::NotText{std::string(password)}});
  return std::string(password);
}

std::expected<void, StoreError> KeychainCredential::set_password(std::string_view password) const {
  return store_secret(*this, password);
}

std::expected<void, StoreError> KeychainCredential::delete_credential() const {
  auto out = run_security(*this, "delete-generic-password", std::nullopt);
  if (!out) return std::unexpected(out.error());
  return {};
}

std::shared_ptr<KeychainCredential> KeychainStore::build(std::string service, std::string account) const {
  return std::make_shared<KeychainCredential>(std::move(service), std::move(account), tool_);
}

std::expected<std::shared_ptr<Credential>, std::string> security_entry(Provider provider) {
  std::shared_ptr<const KeychainStore> store;
  {
    std::shared_lock lock(store_lock);
    store = default_store;
  }
  if (!store) {
    struct stat status;
    if (::stat(std::string(kSecurityTool).c_str(), &status) != 0) {
      // Only a tool that is not there is "not found"; any other failure says why.
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(keychain_error_text(StoreError{StoreError::System{IoError::from_errno(errno)}}));
      }
      return std::unexpected(
          keychain_error_text(StoreError{StoreError::Access{fmt::format("{} not found", kSecurityTool)}}));
    }
    std::unique_lock lock(store_lock);
    if (!default_store) default_store = std::make_shared<const KeychainStore>();
    store = default_store;
  }
  return store->build(std::string(kService), std::string(provider_keychain_account(provider)));
}
