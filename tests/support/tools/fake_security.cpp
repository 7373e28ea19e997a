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
// on standard error first, more than a pipe holds, then as usual).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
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
