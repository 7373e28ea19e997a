/*
 * Runs a private Secret Service for tests, built from two daemons in process groups of their own.
 * The constructor writes a bus configuration into the temporary directory, starts dbus-daemon with
 * a pipe at descriptor 3, and reads the address it prints there until a newline arrives.
 * start_daemon then starts gnome-keyring-daemon with the variables from env(), so it finds that
 * bus and the private folders, and polls the bus until the secrets name has an owner. stop_daemon
 * waits for the name to be freed again, and the destructor stops the keyring before the bus it
 * serves. items() and store_as_other_client() go through secret-tool with the same variables.
 */
#include "keyring.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process_group.h"

namespace {

// Only a safety net for a daemon that never comes up.
constexpr auto kStartWithin = std::chrono::seconds(60);
// The gap between checks of the secrets name, both while the keyring daemon starts and while it
// stops.
constexpr auto kPollEvery = std::chrono::milliseconds(20);

// A bus of the session kind that listens at `socket` and offers no service
// activation: no service directories, so no other keyring (nor a prompter)
// can be started on it.
std::string bus_config(const std::string& socket) {
  // The socket path goes straight into the listen address. EXTERNAL authentication lets a peer in
  // by the user id of its Unix socket.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The pointers point into `strings`, so they stay valid only while `strings` lives unchanged. The
// trailing null ends the list, as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Puts `fd` at `target` in a child, its close-on-exec flag cleared.
void place(int fd, int target) {
  // dup2 onto the same descriptor does nothing and would leave close-on-exec set, so that case
  // clears the flag with fcntl. A dup2 to another number makes a copy that does not carry the
  // flag.
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

// Starts `argv` in the foreground in a group of its own, with `envp`, `input`
// as standard input, `extra` (unless -1) as descriptor 3, and its output
// appended to `log`.
pid_t start_daemon_process(const std::vector<std::string>& argv, const std::vector<std::string>& envp, int input,
                           int extra, const std::string& log) {
  // Mutable copies, so that data() yields the char* that execve takes.
  std::vector<std::string> argv_copy = argv, envp_copy = envp;
  // Made before the fork: a child of a process with threads must not allocate.
  std::vector<char*> argv_pointers = pointers(argv_copy), envp_pointers = pointers(envp_copy);
  // The lambda runs in the child. Output and errors both go to the log, and close_range closes
  // every descriptor above the last one placed, so the daemon inherits only 0 to 2 (and 3). execve
  // takes argv[0] as a full path with no PATH search, and exit status 127 reports that it failed.
  return start_child([&] {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    place(input, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (extra >= 0) place(extra, 3);
    ::close_range(extra >= 0 ? 4 : 3, ~0U, 0);
    ::execve(argv_pointers[0], argv_pointers.data(), envp_pointers.data());
    ::_exit(127);
  });
}

// Safe to call twice: a pid of zero or less means nothing runs. Resetting it to -1 lets the
// destructor and stop_daemon both call it.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill_child(pid);
  wait_child(pid);
  pid = -1;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const KeyringItem& item) {
  return out << "{label \"" << item.label << "\", secret \"" << item.secret << "\"}";
}

// The runtime and home folders are created with mode 0700. Their mkdir results are not checked.
PrivateKeyring::PrivateKeyring() {
  runtime_ = dir_.path() + "/run";
  ::mkdir(runtime_.c_str(), 0700);
  for (const char* sub : {"/home", "/home/data", "/home/config", "/home/cache"}) {
    ::mkdir((dir_.path() + sub).c_str(), 0700);
  }
  const std::string config = dir_.write("bus.conf", bus_config(runtime_ + "/bus"));
  const std::string log = dir_.path() + "/bus.log";
  // Close-on-exec keeps the pipe out of the child except where place() puts the write end at 3.
  // Closing that end in the parent lets the read see end of file if the bus exits before printing.
  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"};
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  bus_ = start_daemon_process(argv, {"PATH=/usr/bin:/bin"}, null, address_pipe[1], log);
  ::close(null);
  ::close(address_pipe[1]);
  // The bus prints its address once it listens.
  const auto deadline = std::chrono::steady_clock::now() + kStartWithin;
  // Each poll waits at most 100 ms and each read takes one byte. A newline, end of file or a
  // failed read ends the address; an interrupted read is retried.
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{address_pipe[0], POLLIN, 0};
    if (::poll(&wait, 1, 100) <= 0) continue;
    const ssize_t got = ::read(address_pipe[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    address_ += c;
  }
  ::close(address_pipe[0]);
  // An empty address means the bus ended or the deadline passed before it printed one. Its log
  // goes into the error.
  if (address_.empty()) {
    stop(bus_);
    throw std::runtime_error("the private bus did not start: " + read_file(log));
  }
}

PrivateKeyring::~PrivateKeyring() {
  stop(daemon_);
  stop(bus_);
}

std::map<std::string, std::string> PrivateKeyring::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"HOME", dir_.path() + "/home"},
          {"XDG_DATA_HOME", dir_.path() + "/home/data"},
          {"XDG_CONFIG_HOME", dir_.path() + "/home/config"},
          {"XDG_CACHE_HOME", dir_.path() + "/home/cache"},
          {"XDG_RUNTIME_DIR", runtime_}};
}

void PrivateKeyring::start_daemon(bool unlocked) {
  if (daemon_ > 0) throw std::logic_error("the keyring daemon runs already");
  const std::string log = dir_.path() + "/keyring.log";
  int password_pipe[2];
  // The daemon reads the pipe as its standard input. Closing the write end after the optional
  // password (sent without the terminating NUL) gives it end of input; without `unlocked`, nothing
  // is written.
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked) argv.push_back("--unlock");
  std::vector<std::string> envp = {"PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : env()) envp.push_back(name + "=" + value);
  daemon_ = start_daemon_process(argv, envp, password_pipe[0], -1, log);
  ::close(password_pipe[0]);
  if (unlocked) {
    static constexpr char kPassword[] = "login password";
    (void)!::write(password_pipe[1], kPassword, sizeof kPassword - 1);
  }
  ::close(password_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + kStartWithin;
  // Polls every 20 ms. An ended child or a passed deadline stops the wait at once, with the
  // daemon's log in the error.
  while (!secrets_name_owned()) {
    if (child_ended(daemon_) || std::chrono::steady_clock::now() > deadline) {
      stop(daemon_);
      throw std::runtime_error("the keyring daemon did not start: " + read_file(log));
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

void PrivateKeyring::stop_daemon() {
  stop(daemon_);
  // The next daemon must find the name free.
  const auto deadline = std::chrono::steady_clock::now() + kStartWithin;
  while (secrets_name_owned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPollEvery);
}

// Asks the bus's NameHasOwner. The exit status is not checked, so any failure of dbus-send reads
// as "not owned".
bool PrivateKeyring::secrets_name_owned() const {
  ProcessOptions options;
  ProcessResult result = run_process("/usr/bin/dbus-send",
                                     {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                      "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                      "string:org.freedesktop.secrets"},
                                     options);
  return result.out.find("boolean true") != std::string::npos;
}

// Any nonzero status throws with secret-tool's error output. `input`, when given, is fed to
// standard input.
ProcessResult PrivateKeyring::secret_tool(const std::vector<std::string>& args, std::optional<std::string> input) const {
  ProcessOptions options;
  options.env = env();
  options.stdin_data = std::move(input);
  ProcessResult result = run_process("/usr/bin/secret-tool", args, options);
  if (result.status != 0) throw std::runtime_error("secret-tool failed: " + result.err);
  return result;
}

void PrivateKeyring::store_as_other_client(const std::string& label, const std::string& account,
                                           const std::string& secret,
                                           const std::vector<std::string>& more_attributes) const {
  // Every item carries service "tolvane" and the account; `more_attributes` are appended as name
  // and value pairs.
  std::vector<std::string> args = {"store", "--label=" + label, "service", "tolvane", "account", account};
  args.insert(args.end(), more_attributes.begin(), more_attributes.end());
  secret_tool(args, secret);
}

std::vector<KeyringItem> PrivateKeyring::items(const std::string& account) const {
  // An empty search ends in status 1 without a word.
  ProcessOptions options;
  options.env = env();
  // Run directly rather than through secret_tool(), whose nonzero-status throw would turn an empty
  // result into a failure.
  ProcessResult result =
      run_process("/usr/bin/secret-tool", {"search", "--all", "service", "tolvane", "account", account}, options);
  std::vector<KeyringItem> items;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    // Each item's block starts with a line in brackets, and lines before the first one are
    // ignored. The label and secret lines keep the text after their prefix.
    if (line.starts_with("[")) items.emplace_back();
    if (items.empty()) continue;
    for (auto [prefix, field] : {std::pair{"label = ", &KeyringItem::label}, std::pair{"secret = ", &KeyringItem::secret}}) {
      if (line.starts_with(prefix)) items.back().*field = line.substr(std::string_view(prefix).size());
    }
  }
  // Sorting by label makes the list comparable regardless of the order the daemon reports.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return items;
}
