// A stand-in for the macOS keychain tool, for tests on machines without one.
// It speaks the commands the program uses (find-generic-password,
// delete-generic-password, and add-generic-password in interactive mode, -i),
// with the tool's exit statuses (44: no such item). Items are files in the
// directory named by FAKE_SECURITY_DIR; every run appends its arguments to
// argv.log there, so tests can see what was passed. FAKE_SECURITY_FAULT makes
// it misbehave: "warn" (a warning on standard error, status unchanged),
// "kill" (killed by a signal once its input is read), "bad-utf8" (invalid
// UTF-8 on standard error once its input is read, status 1), "missing" (status
// 44 and nothing on standard error once its input is read), "noisy" (256 KiB
// on standard error first, more than a pipe holds, then as usual), "endless"
// (writes on standard output and standard error without end, whatever becomes
// of the writes).
//
// "fake_security --in-place [--sigchld-ignored] PROGRAM ARGS..." runs PROGRAM
// with this tool standing at /usr/bin/security, where the program looks for
// the system's: in a mount namespace of its own (an empty /usr/bin with only
// this tool in it), so that nothing outside the run sees it. With
// --sigchld-ignored, PROGRAM starts with SIGCHLD ignored, as some daemons
// start their children. It exits with 77 when this system has no namespaces
// to give it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kStatusMissing = 44;
constexpr int kStatusDuplicate = 45;

std::string dir;
std::string fault;

std::string item_path(const std::string& service, const std::string& account) {
  return dir + "/" + service + "--" + account;
}

std::optional<std::string> read_item(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int not_found() {
  std::cerr << "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n";
  return kStatusMissing;
}

struct ItemArgs {
  std::string service, account, password;
  bool print_password = false, update = false, has_password = false;
};

std::optional<ItemArgs> parse_item_args(const std::vector<std::string>& args) {
  ItemArgs item;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    if (arg == "-s" && has_value) {
      item.service = args[++i];
    } else if (arg == "-a" && has_value) {
      item.account = args[++i];
    } else if (arg == "-w") {
      // find takes -w alone (print the password); add takes it with the password.
      if (args[0] == "add-generic-password" && has_value) {
        item.password = args[++i];
        item.has_password = true;
      } else {
        item.print_password = true;
      }
    } else if (arg == "-U") {
      item.update = true;
    } else {
      return std::nullopt;
    }
  }
  return item;
}

int run_command(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  auto item = parse_item_args(args);
  if (!item) {
    std::cerr << "security: unknown arguments for " << args[0] << "\n";
    return 2;
  }
  std::string path = item_path(item->service, item->account);
  if (args[0] == "find-generic-password") {
    auto password = read_item(path);
    if (!password) return not_found();
    if (item->print_password) std::cout << *password << "\n";
    return 0;
  }
  if (args[0] == "delete-generic-password") {
    if (!read_item(path)) return not_found();
    std::remove(path.c_str());
    std::cout << "password has been deleted.\n";
    return 0;
  }
  if (args[0] == "add-generic-password") {
    if (!item->has_password) return 2;
    if (read_item(path) && !item->update) {
      std::cerr << "security: SecKeychainItemCreateFromContent (<default>): The specified item already exists in "
                   "the keychain.\n";
      return kStatusDuplicate;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << item->password;
    return 0;
  }
  std::cerr << "security: unknown command " << args[0] << "\n";
  return 2;
}

// Words separated by blanks; a double- or single-quoted word keeps its blanks.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string word;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"' || line[i] == '\'') {
        char quote = line[i++];
        while (i < line.size() && line[i] != quote) word += line[i++];
        if (i < line.size()) ++i;
      } else {
        word += line[i++];
      }
    }
    words.push_back(word);
  }
  return words;
}

int interactive() {
  int status = 0;
  std::string line;
  std::cout << "security> " << std::flush;
  while (std::getline(std::cin, line)) {
    status = run_command(split_words(line));
    std::cout << "security> " << std::flush;
  }
  return status;
}

constexpr int kNoNamespaces = 77;
constexpr const char* kSystemTool = "/usr/bin/security";

// Writes through the system call itself: the program under test may carry an
// interposer that fails writes, and none of its faults are meant for these.
bool write_file(const char* path, const std::string& text) {
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC));
  if (fd < 0) return false;
  const bool whole = ::syscall(SYS_write, fd, text.data(), text.size()) == static_cast<long>(text.size());
  ::syscall(SYS_close, fd);
  return whole;
}

// A mount namespace of our own, as root or else inside a user namespace of
// our own in which we are root.
bool own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) == 0) return true;
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  return write_file("/proc/self/setgroups", "deny") &&
         write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

int in_place(int argc, char** argv) {
  int first = 2;
  const bool ignore_sigchld = first < argc && std::strcmp(argv[first], "--sigchld-ignored") == 0;
  if (ignore_sigchld) ++first;
  if (first >= argc) {
    std::cerr << "fake_security: --in-place needs a program to run\n";
    return 2;
  }
  // Named before the namespace changes: a file of the old one cannot be bound by its /proc name.
  char self[4096];
  const long length = ::syscall(SYS_readlink, "/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    std::cerr << "fake_security: cannot find itself: " << std::strerror(errno) << "\n";
    return 2;
  }
  self[length] = '\0';
  // Private first: none of the mounts below may reach the system's namespace.
  if (!own_mount_namespace() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/usr/bin", "tmpfs", 0, "mode=0755") != 0 ||
      ::mknod(kSystemTool, S_IFREG | 0755, 0) != 0 ||
      ::mount(self, kSystemTool, nullptr, MS_BIND, nullptr) != 0) {
    std::cerr << "fake_security: no mount namespace here: " << std::strerror(errno) << "\n";
    return kNoNamespaces;
  }
  if (ignore_sigchld) ::signal(SIGCHLD, SIG_IGN);
  ::execv(argv[first], argv + first);
  std::cerr << "fake_security: cannot run " << argv[first] << ": " << std::strerror(errno) << "\n";
  return 127;
}

// Writes on both output streams until killed, as a tool gone wrong might:
// failed writes are no reason for it to stop.
[[noreturn]] void write_without_end() {
  const std::string chunk(4096, '.');
  for (;;) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) (void)!::write(fd, chunk.data(), chunk.size());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--in-place") == 0) return in_place(argc, argv);
  const char* dir_env = std::getenv("FAKE_SECURITY_DIR");
  if (dir_env == nullptr) {
    std::cerr << "fake_security: FAKE_SECURITY_DIR is not set\n";
    return 1;
  }
  dir = dir_env;
  const char* fault_env = std::getenv("FAKE_SECURITY_FAULT");
  fault = fault_env == nullptr ? "" : fault_env;

  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream log(dir + "/argv.log", std::ios::app);
    for (const auto& arg : args) log << arg << ' ';
    log << '\n';
  }

  if (fault == "bad-utf8" || fault == "missing") {
    // It takes its input first, as the tool does with a command it then
    // fails: a caller's write must not race the tool's exit.
    std::string input(std::istreambuf_iterator<char>(std::cin), {});
    if (fault == "missing") return kStatusMissing;
    std::cerr << "  caf\xC3 \xE2\x82!\xFF \n";
    return 1;
  }
  if (fault == "endless") write_without_end();
  if (fault == "noisy") std::cerr << std::string(256 * 1024, '.') << std::flush;
  if (fault == "warn") std::cerr << "  security: warning: keychain is locked\t\n";

  int status;
  if (args.size() == 1 && args[0] == "-i") {
    status = interactive();
  } else {
    status = run_command(args);
  }
  if (fault == "kill") {
    std::cout.flush();
    ::kill(::getpid(), SIGKILL);
  }
  return status;
}
