// The auth command on the built binary: piped keys, and the hidden prompt on a
// real pseudo-terminal. This machine has no keychain tool, so a key that gets
// through every check ends in the keychain message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "process.h"
#include "process_group.h"
#include "signals.h"
#include "syscall_faults.h"
#include "threads.h"

namespace {

// The keychain that a run with the tests' environment finds: no keychain tool
// on macOS's side, no session bus named on any other system.
#if defined(__APPLE__)
const std::string kNoKeychain =
    "tolvane: error: no keychain available here (Couldn't access platform storage: /usr/bin/security not found); "
    "set OPENROUTER_API_KEY instead\n";
#else
const std::string kNoKeychain =
    "tolvane: error: no keychain available here (Couldn't access platform storage: no session bus); "
    "set OPENROUTER_API_KEY instead\n";
#endif

bool has_keychain_tool() {
  struct stat status;
  return ::stat("/usr/bin/security", &status) == 0;
}

// tolvane auth set-key with `input` as standard input and the terminal or a
// pipe as its standard error, and `ignored` (unless 0) ignored as nohup does;
// the test talks to it while it waits. `env` is added to its environment.
class Child {
 public:
  Child(int input, int output, const std::string& config_path, int ignored = 0,
        const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> env_strings = {"PATH=/usr/bin:/bin", "TOLVANE_CONFIG=" + config_path};
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // A session of its own, so that the terminal can become its controlling one.
    pid_ = start_child(
        [&] {
          const rlimit no_core = {0, 0};  // SIGQUIT would leave a core file behind
          ::setrlimit(RLIMIT_CORE, &no_core);
#if !defined(__SANITIZE_ADDRESS__)  // whose shadow memory needs more address space than any cap
          // An input without end that is read without bound fails the test
          // instead of taking the machine's memory.
          const rlimit address_space = {rlim_t{4} << 30, rlim_t{4} << 30};
          ::setrlimit(RLIMIT_AS, &address_space);
#endif
          if (ignored != 0) ::signal(ignored, SIG_IGN);
          if (::isatty(input)) ::ioctl(input, TIOCSCTTY, 0);  // ^C on it reaches us
          ::dup2(input, 0);
          ::dup2(output, 1);
          ::dup2(output, 2);
          char arg0[] = "tolvane", arg1[] = "auth", arg2[] = "set-key";
          char* argv[] = {arg0, arg1, arg2, nullptr};
          ::execve(TOLVANE_BINARY, argv, envp.data());
          ::_exit(127);
        },
        true);
  }
  // A test that stops early leaves no child waiting for input that never comes.
  ~Child() {
    if (pid_ > 0) {
      kill_child(pid_);
      wait_child(pid_);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // How the child ended: "exit 130", or "signal 15" when a signal ended it.
  std::string wait() {
    const int status = wait_child(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                             : "signal " + std::to_string(WTERMSIG(status));
  }

 private:
  pid_t pid_ = -1;
};

// Reads until `until` has been seen, or with an empty `until` until the other
// end is gone: end of file on a pipe, EIO on a terminal whose slave side is
// closed everywhere. The minute only turns a hang into a failure.
std::string read_from(int fd, const std::string& until) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd wait{fd, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// Every read and write of one byte at most, each interrupted once before it
// goes through, as a signal that comes while the prompt waits would.
std::map<std::string, std::string> short_and_interrupted() {
  return SyscallFaults().short_pieces(1).interrupt_every(2).env();
}

class AuthTest : public testing::Test {
 protected:
  ProcessResult auth(const std::string& command, std::optional<std::string> input = std::nullopt,
                     const std::map<std::string, std::string>& env = {}) {
    ProcessOptions options;
    options.stdin_data = std::move(input);
    options.env = env;
    options.env["TOLVANE_CONFIG"] = config_;
    return run_tolvane({"auth", command}, options);
  }
  TempDir dir_;
  std::string config_ = dir_.path() + "/config.toml";
};

// A pseudo-terminal whose slave side the test keeps open, so its attributes
// can be read while and after the child uses it, until the test reads the
// child's last output.
class TerminalTest : public AuthTest {
 protected:
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  // A fresh terminal, for the next case of a table.
  void renew_terminal() {
    TearDown();
    SetUp();
  }
  bool echo_on() const {
    termios attributes;
    EXPECT_EQ(::tcgetattr(slave_, &attributes), 0);
    return (attributes.c_lflag & ECHO) != 0;
  }
  // Looks at the terminal without pause until echo goes off (a minute at most).
  bool wait_until_echo_off() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!echo_on()) return true;
    }
    return false;
  }
  // Starts set-key and reads its prompt.
  std::unique_ptr<Child> start(int ignored = 0, const std::map<std::string, std::string>& env = {}) {
    auto child = std::make_unique<Child>(slave_, slave_, config_, ignored, env);
    EXPECT_EQ(read_from(master_, "API key: "), "OpenRouter API key: ");
    EXPECT_FALSE(echo_on());
    return child;
  }
  void type(std::string_view text) { ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size())); }
  // All the child wrote that is still unread, once it has ended: with the
  // slave side closed here too, the terminal reads to its end, so nothing
  // still on its way through the terminal is missed.
  std::string output_after_exit() {
    ::close(slave_);
    slave_ = -1;
    return read_from(master_, "");
  }

  int master_ = -1, slave_ = -1;
};

}  // namespace

TEST_F(AuthTest, PipedInput) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  const std::string not_a_key =
      "tolvane: error: that does not look like an API key (printable ASCII characters only, no spaces, quotes or "
      "backslashes)\n";
  struct Case {
    std::optional<std::string> input;
    std::string err;
  } cases[] = {
      {"sk-or-1", kNoKeychain},
      {"sk-or-1\n", kNoKeychain},
      {"sk-or-1\r\n", kNoKeychain},
      {"sk-or-1\nsk or 2\n", kNoKeychain},  // only the first line is read
      {"!sk-or~1\n", kNoKeychain},           // the first and the last printable characters
      {"", "tolvane: error: no API key given\n"},
      {std::nullopt, "tolvane: error: no API key given\n"},
      {"\n", "tolvane: error: no API key given\n"},
      {"\nsk-or-1\n", "tolvane: error: no API key given\n"},
      {"sk-\xff\n", "tolvane: error: cannot read the key: stream did not contain valid UTF-8\n"},
      {"sk or\n", not_a_key},
      {"sk-\xC3\xA9\n", not_a_key},
      {"sk-\"1\"\n", not_a_key},
  };
  // The same whether the reads come whole or short and interrupted.
  for (const auto& env : {std::map<std::string, std::string>{}, short_and_interrupted()}) {
    SCOPED_TRACE(env.empty() ? "whole reads" : "short and interrupted reads");
    for (const auto& c : cases) {
      ProcessResult result = auth("set-key", c.input, env);
      EXPECT_EQ(result.err, c.err) << c.input.value_or("(no input)");
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.status, 2);
    }
  }
}

// The pipes the prompt waits on cannot be made once descriptors run out: the
// key is not read.
TEST_F(AuthTest, NoDescriptorsLeftForThePrompt) {
  const SyscallFaults no_pipes = SyscallFaults().fail_from(SyscallFaults::Call::Pipe, 1, EMFILE);
  ProcessResult result = auth("set-key", "sk-or-1\n", no_pipes.env());
  EXPECT_EQ(result.err, "tolvane: error: cannot read the key: Too many open files (os error 24)\n");
  EXPECT_EQ(result.status, 2);
}

TEST_F(AuthTest, RemoveKeyWithoutAKeychain) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  ProcessResult result = auth("remove-key");
  EXPECT_EQ(result.err, kNoKeychain);
  EXPECT_EQ(result.status, 2);
  dir_.write("config.toml", "provider = \"kestrin\"\n");
  std::string kestrin = kNoKeychain;
  kestrin.replace(kestrin.find("OPENROUTER_API_KEY"), 18, "KESTRIN_API_KEY");
  EXPECT_EQ(auth("remove-key").err, kestrin);
}

TEST_F(AuthTest, ABrokenSettingsFileStopsBothCommands) {
  dir_.write("config.toml", "provider = \"Kestrin\"\n");
  const std::string err = "tolvane: error: " + config_ +
                          ": invalid value 'Kestrin' for `provider`: the providers are openrouter, kestrin\n";
  for (const char* command : {"set-key", "remove-key"}) {
    ProcessResult result = auth(command, "sk-1\n");
    EXPECT_EQ(result.err, err) << command;
    EXPECT_EQ(result.status, 2) << command;
  }
}

TEST_F(AuthTest, CtrlCWithAPipedInput) {
  for (const auto& env : {std::map<std::string, std::string>{}, short_and_interrupted()}) {
    SCOPED_TRACE(env.empty() ? "whole reads and writes" : "short and interrupted reads and writes");
    int in[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(err), 0);
    Child child(in[0], err[1], config_, 0, env);
    ::close(err[1]);
    ASSERT_TRUE(wait_until_catching(child.pid(), SIGINT));
    ::kill(child.pid(), SIGINT);
    EXPECT_EQ(child.wait(), "exit 130");
    EXPECT_EQ(read_from(err[0], ""), "tolvane: interrupted\n");
    for (int fd : {in[0], in[1], err[0]}) ::close(fd);
  }
}

// Ctrl-C while the key thread is still copying a long line that keeps coming:
// the process ends as an interrupted prompt does, and the reader the thread
// uses outlives the process's exit handlers.
TEST_F(AuthTest, CtrlCWhileTheKeyIsStillRead) {
  int in[2], err[2];
  // A socket, so that writing after the child is gone fails instead of raising SIGPIPE here.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
  ASSERT_EQ(::pipe(err), 0);
  Child child(in[0], err[1], config_);
  ::close(in[0]);
  ::close(err[1]);
  std::atomic<bool> stop = false;
  // A line that keeps coming, slowly, and never reaches the bound of a key
  // line: then it just stops coming.
  std::thread feeder([&] {
    const std::string chunk(4096, 'k');
    for (size_t sent = 0; !stop && sent < (size_t{1} << 20); sent += chunk.size()) {
      if (::send(in[1], chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The key thread starts reading once SIGINT is caught.
  ASSERT_TRUE(wait_until_catching(child.pid(), SIGINT));
  ASSERT_TRUE(wait_for_thread(child.pid(), "key"));
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(child.wait(), "exit 130");
  stop = true;
  feeder.join();
  EXPECT_EQ(read_from(err[0], ""), "tolvane: interrupted\n");
  ::close(in[1]);
  ::close(err[0]);
}

// The same when every read and write of the prompt comes short and interrupted.
TEST_F(TerminalTest, TypedKeyIsHiddenAndTheTerminalRestored) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  for (const auto& env : {std::map<std::string, std::string>{}, short_and_interrupted()}) {
    SCOPED_TRACE(env.empty() ? "whole reads and writes" : "short and interrupted reads and writes");
    renew_terminal();
    auto child = start(0, env);
    type("sk-typed\n");
    // The key is not echoed; the line feed that ends the hidden prompt is ours.
    EXPECT_EQ(child->wait(), "exit 2");
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(output_after_exit(), "\r\n" + std::string(kNoKeychain.begin(), kNoKeychain.end() - 1) + "\r\n");
  }
}

// Typing that came before the prompt is no less the key.
TEST_F(TerminalTest, AKeyTypedAheadIsKept) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  type("sk-typed\n");
  ASSERT_EQ(read_from(master_, "\n"), "sk-typed\r\n");  // echoed: the prompt is not there yet
  termios attributes;
  ASSERT_EQ(::tcgetattr(slave_, &attributes), 0);
  Child child(slave_, slave_, config_);
  std::string output = read_from(master_, "API key: ");
  // An end of input, which only a key that went missing would reach.
  type(std::string(1, static_cast<char>(attributes.c_cc[VEOF])));
  EXPECT_EQ(child.wait(), "exit 2");
  EXPECT_TRUE(echo_on());
  output += output_after_exit();
  EXPECT_EQ(output, "OpenRouter API key: \r\n" + std::string(kNoKeychain.begin(), kNoKeychain.end() - 1) + "\r\n");
}

// Only the echo goes off: the terminal's line editing stays, so a character
// erased before the line ends is no part of the key.
TEST_F(TerminalTest, TypingCanBeCorrectedAtTheHiddenPrompt) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  auto child = start();
  termios attributes;
  ASSERT_EQ(::tcgetattr(slave_, &attributes), 0);
  // The quote a key may not hold is erased again.
  type("sk-typed\"" + std::string(1, static_cast<char>(attributes.c_cc[VERASE])) + "\n");
  EXPECT_EQ(child->wait(), "exit 2");
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(output_after_exit(), "\r\n" + std::string(kNoKeychain.begin(), kNoKeychain.end() - 1) + "\r\n");
}

TEST_F(TerminalTest, CtrlCAtTheHiddenPrompt) {
  for (const auto& env : {std::map<std::string, std::string>{}, short_and_interrupted()}) {
    SCOPED_TRACE(env.empty() ? "whole reads and writes" : "short and interrupted reads and writes");
    renew_terminal();
    auto child = start(0, env);
    ASSERT_TRUE(wait_until_catching(child->pid(), SIGINT));
    EXPECT_TRUE(wait_for_thread(child->pid(), "key"));
    type("\x03");
    EXPECT_EQ(child->wait(), "exit 130");
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(output_after_exit(), "\r\ntolvane: interrupted\r\n");
  }
}

// Under nohup a hangup stays ignored: the prompt waits on for the key.
TEST_F(TerminalTest, AnIgnoredHangupLeavesThePromptWaiting) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  auto child = start(SIGHUP);
  ::kill(child->pid(), SIGHUP);
  type("sk-typed\n");
  EXPECT_EQ(child->wait(), "exit 2");
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(output_after_exit(), "\r\n" + std::string(kNoKeychain.begin(), kNoKeychain.end() - 1) + "\r\n");
}

// A prompt, or the line feed after the hidden typing, that cannot be written
// ends the command as a failed read: the key is not taken.
TEST_F(TerminalTest, APromptThatCannotBeWrittenIsAReadFailure) {
  const std::string failure = "tolvane: error: cannot read the key: Input/output error (os error 5)\r\n";
  for (unsigned failing : {1u, 2u}) {  // standard error's first write (the prompt), then its second (the line feed)
    SCOPED_TRACE(failing == 1 ? "the prompt" : "the line feed");
    renew_terminal();
    Child child(slave_, slave_, config_, 0,
                SyscallFaults()
                    .only_descriptors({STDERR_FILENO})
                    .fail_once(SyscallFaults::Call::Write, failing, EIO)
                    .env());
    std::string output;
    if (failing == 2) {
      output = read_from(master_, "API key: ");
      type("sk-typed\n");
    }
    output += read_from(master_, "\r\n");
    if (failing == 1) type("sk-typed\n");  // what a program that went on would wait for
    EXPECT_EQ(child.wait(), "exit 2");
    EXPECT_TRUE(echo_on());
    EXPECT_EQ(output, (failing == 2 ? "OpenRouter API key: " : "") + failure);
  }
}

TEST_F(TerminalTest, ReadFailureRestoresTheTerminal) {
  auto child = start();
  type("sk-\xff\n");
  EXPECT_EQ(child->wait(), "exit 2");
  EXPECT_TRUE(echo_on());
  EXPECT_EQ(output_after_exit(), "tolvane: error: cannot read the key: stream did not contain valid UTF-8\r\n");
}

// A signal that comes the moment echo goes off, before the prompt may even be
// written, or while the prompt waits: Ctrl-C ends the prompt as it always
// does; SIGTERM, SIGHUP and SIGQUIT put the terminal back and then end the
// process as they would have. Either way the typing shows again.
TEST_F(TerminalTest, SignalsAtTheHiddenPromptLeaveTheTerminalAsItWas) {
  const std::string prompt = "OpenRouter API key: ";
  struct Case {
    int signal;
    std::string ending;
    std::string after_prompt;
  };
  const Case cases[] = {
      {SIGINT, "exit 130", "\r\ntolvane: interrupted\r\n"},
      {SIGTERM, "signal 15", ""},
      {SIGHUP, "signal 1", ""},
      {SIGQUIT, "signal 3", ""},
  };
  for (const Case& c : cases) {
    for (bool prompt_shown : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(c.signal)) + (prompt_shown ? " at the prompt" : " as echo goes off"));
      renew_terminal();
      std::string output;
      Child child(slave_, slave_, config_);
      if (prompt_shown) {
        output = read_from(master_, prompt);
      } else {
        ASSERT_TRUE(wait_until_echo_off());
      }
      ::kill(child.pid(), c.signal);
      EXPECT_EQ(child.wait(), c.ending);
      EXPECT_TRUE(echo_on());
      output += output_after_exit();
      if (!prompt_shown && c.after_prompt.empty()) {
        // The process may end before it writes the prompt.
        EXPECT_TRUE(output.empty() || output == prompt) << output;
      } else {
        EXPECT_EQ(output, prompt + c.after_prompt);
      }
    }
  }
}

// The key line is bounded, far above any real key: an endless input ends in
// one error instead of in all the memory there is.
TEST_F(AuthTest, AKeyLineIsBounded) {
  if (has_keychain_tool()) GTEST_SKIP() << "this machine has a keychain";
  constexpr size_t kBound = size_t{4} << 20;
  const std::string too_large = "tolvane: error: cannot read the key: File too large (os error 27)\n";
  struct Case {
    std::string input;
    std::string err;
  } cases[] = {
      {std::string(kBound - 1, 'k') + "\n", kNoKeychain},  // the bound itself, its line feed included
      {std::string(kBound, 'k'), kNoKeychain},
      {std::string(kBound, 'k') + "\n", too_large},
      {std::string(kBound + 1, 'k'), too_large},
  };
  for (const auto& c : cases) {
    ProcessResult result = auth("set-key", c.input);
    EXPECT_EQ(result.err, c.err) << c.input.size() << " bytes";
    EXPECT_EQ(result.status, 2);
  }
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const int zeros = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zeros, 0);
  Child child(zeros, err[1], config_);
  ::close(err[1]);
  ::close(zeros);
  EXPECT_EQ(read_from(err[0], ""), too_large);
  EXPECT_EQ(child.wait(), "exit 2");
  ::close(err[0]);
}

namespace {

const std::string kStandIn = std::string(TOLVANE_TOOLS_DIR) + "/fake_security";

// `config list` with no settings file, its API key line ending in `key`: the
// settings lines are the program's own, from a run of it without a keychain.
std::string listing(const std::string& key) {
  static const std::string settings = [] {
    TempDir dir;
    ProcessOptions options;
    options.env["TOLVANE_CONFIG"] = dir.path() + "/config.toml";
    const std::string out = run_tolvane({"config", "list"}, options).out;
    return out.substr(0, out.rfind("# API key: "));
  }();
  return settings + "# API key: " + key + "\n";
}

std::string keychain_error(const std::string& text) {
  return "tolvane: error: no keychain available here (" + text + "); set OPENROUTER_API_KEY instead\n";
}

// One run of tolvane: its arguments and standard input.
struct Invocation {
  std::vector<std::string> args;
  std::optional<std::string> input = std::nullopt;  // piped; with `from_file`, standard input is a file of it
  bool from_file = false;
};

// tolvane with the stand-in keychain tool at /usr/bin/security (see
// fake_security.cpp), its items in a directory of the test. The program is
// the build whose keychain is that tool's store, as on macOS.
class StandInTest : public AuthTest {
 protected:
  static constexpr const char* kProgram = TOLVANE_SECURITY_STORE_BINARY;
  static void SetUpTestSuite() {
    TempDir items;
    ProcessOptions options;
    options.env["FAKE_SECURITY_DIR"] = items.path();
    namespaces_ = run_process(kStandIn, {"--in-place", kProgram, "--version"}, options).status == 0;
  }
  void SetUp() override {
    if (!namespaces_) GTEST_SKIP() << "no mount namespace here for the stand-in keychain tool";
  }

  ProcessResult run(const Invocation& r, const std::map<std::string, std::string>& env = {}, bool sigchld_ignored = false) {
    ProcessOptions options;
    options.env = env;
    options.env["TOLVANE_CONFIG"] = config_;
    options.env["FAKE_SECURITY_DIR"] = items_.path();
    int fd = -1;
    if (r.from_file) {
      fd = ::open(items_.write("input", r.input.value_or("")).c_str(), O_RDONLY | O_CLOEXEC);
      options.stdin_fd = fd;
    } else {
      options.stdin_data = r.input;
    }
    std::vector<std::string> args = {"--in-place"};
    if (sigchld_ignored) args.push_back("--sigchld-ignored");
    args.push_back(kProgram);
    args.insert(args.end(), r.args.begin(), r.args.end());
    ProcessResult result = run_process(kStandIn, args, options);
    if (fd >= 0) ::close(fd);
    return result;
  }
  // The OpenRouter item's password, or nullopt when there is none.
  std::optional<std::string> item() const {
    const std::string path = items_.path() + "/tolvane--openrouter-api-key";
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return read_file(path);
  }
  void put_item(const std::string& password) { items_.write("tolvane--openrouter-api-key", password); }
  void drop_item() { ::unlink((items_.path() + "/tolvane--openrouter-api-key").c_str()); }

  TempDir items_;
  static inline bool namespaces_ = false;
};

const Invocation kSetKey{{"auth", "set-key"}, "sk-or-1\n"};
const Invocation kRemoveKey{{"auth", "remove-key"}};
const Invocation kList{{"config", "list"}};

}  // namespace

// Storing, reading and removing a key give the same outcome however the
// program was started and whatever its calls go through on the way: SIGCHLD
// ignored by the parent (the system would reap the tool before our wait),
// waits interrupted, every read and write short and interrupted, closes that
// fail.
TEST_F(StandInTest, TheKeychainWorksWhateverTheWayThere) {
  struct Scenario {
    const char* name;
    std::map<std::string, std::string> env;
    bool sigchld_ignored;
  } scenarios[] = {
      {"as usual", {}, false},
      {"SIGCHLD ignored", {}, true},
      {"SIGCHLD ignored, the first wait interrupted", SyscallFaults().fail_once(SyscallFaults::Call::Wait, 1, EINTR).env(),
       true},
      {"short and interrupted reads, writes, polls and waits",
       SyscallFaults()
           .short_pieces(1)
           .interrupt_every(2, {SyscallFaults::Call::Read, SyscallFaults::Call::Write, SyscallFaults::Call::Poll,
                                SyscallFaults::Call::Wait})
           .env(),
       false},
      {"every close fails", SyscallFaults().fail_from(SyscallFaults::Call::Close, 1, EIO).env(), false},
  };
  struct Step {
    Invocation run;
    std::string out, err;
    std::optional<std::string> item;  // after the step
  } steps[] = {
      {kSetKey, "", "tolvane: OpenRouter API key stored in the keychain\n", "sk-or-1"},
      {kList, listing("from the keychain"), "", "sk-or-1"},
      {kRemoveKey, "", "tolvane: OpenRouter API key removed\n", std::nullopt},
      {kRemoveKey, "", "tolvane: no OpenRouter API key stored\n", std::nullopt},
      {kList, listing("not set"), "", std::nullopt},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    for (const auto& step : steps) {
      ProcessResult result = run(step.run, s.env, s.sigchld_ignored);
      EXPECT_EQ(result.err, step.err) << step.run.args[1];
      EXPECT_EQ(result.out, step.out) << step.run.args[1];
      EXPECT_EQ(result.status, 0) << step.run.args[1];
      EXPECT_EQ(item(), step.item) << step.run.args[1];
    }
  }
}

// A keychain tool that cannot be reached (not started, its pipes not made,
// its output not read, its end not waited for, its path not looked at) fails
// the command with the reason, for set-key and remove-key as an error (status
// 2), for config list in its API key line. With `prompted`, the faults are
// for set-key, whose prompt makes two pipes, reads one and polls once before
// the tool runs. Whether the key is then stored or removed is checked where
// it is certain: a tool killed after it has had its whole input may have acted.
TEST_F(StandInTest, AToolThatCannotBeReachedIsAnError) {
  using Call = SyscallFaults::Call;
  struct Case {
    const char* name;
    std::function<SyscallFaults(bool prompted)> faults;
    std::string text;  // the keychain's error text
    std::optional<bool> acted;  // whether the tool stored or removed the key; nullopt: either may be
  } cases[] = {
      {"the tool cannot be started", [](bool) { return SyscallFaults().fail_once(Call::Spawn, 1, EAGAIN); },
       "Platform failure: Resource temporarily unavailable (os error 11)", false},
      {"no memory to start the tool", [](bool) { return SyscallFaults().fail_once(Call::Spawn, 1, ENOMEM); },
       "Platform failure: Cannot allocate memory (os error 12)", false},
      {"its end cannot be waited for", [](bool) { return SyscallFaults().fail_once(Call::Wait, 1, ECHILD); },
       "Platform failure: No child processes (os error 10)", true},
      {"its first pipe cannot be made",
       [](bool prompted) { return SyscallFaults().fail_once(Call::Pipe, prompted ? 3 : 1, EMFILE); },
       "Platform failure: Too many open files (os error 24)", false},
      {"its last pipe cannot be made",
       [](bool prompted) { return SyscallFaults().fail_once(Call::Pipe, prompted ? 4 : 2, EMFILE); },
       "Platform failure: Too many open files (os error 24)", false},
      {"its pipes cannot be waited on",
       [](bool prompted) { return SyscallFaults().fail_once(Call::Poll, prompted ? 2 : 1, ENOMEM); },
       "Platform failure: Cannot allocate memory (os error 12)", std::nullopt},
      {"its output cannot be read",
       [](bool prompted) {
         return SyscallFaults().only_kinds({SyscallFaults::Kind::Pipes}).fail_once(Call::Read, prompted ? 2 : 1, EIO);
       },
       "Platform failure: Input/output error (os error 5)", std::nullopt},
      {"its path cannot be looked at",
       [](bool) { return SyscallFaults().only_paths_containing("/usr/bin/security").fail_once(Call::Stat, 1, EIO); },
       "Platform failure: Input/output error (os error 5)", false},
      {"its path is not there",
       [](bool) { return SyscallFaults().only_paths_containing("/usr/bin/security").fail_once(Call::Stat, 1, ENOENT); },
       "Couldn't access platform storage: /usr/bin/security not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_item();
    // The key from a file: the only pipes the program reads are the tool's.
    ProcessResult set = run({kSetKey.args, kSetKey.input, true}, c.faults(true).env());
    EXPECT_EQ(set.err, keychain_error(c.text));
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.status, 2);
    if (c.acted) {
      EXPECT_EQ(item(), *c.acted ? std::optional<std::string>("sk-or-1") : std::nullopt);
    }

    put_item("sk-old");
    ProcessResult list = run(kList, c.faults(false).env());
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out, listing("keychain unavailable: " + c.text));
    EXPECT_EQ(list.status, 0);

    ProcessResult remove = run(kRemoveKey, c.faults(false).env());
    EXPECT_EQ(remove.err, keychain_error(c.text));
    EXPECT_EQ(remove.out, "");
    EXPECT_EQ(remove.status, 2);
    if (c.acted) {
      EXPECT_EQ(item(), *c.acted ? std::nullopt : std::optional<std::string>("sk-old"));
    }
  }
}

// The key that cannot be written to the tool whole is not stored: the tool is
// killed before its input ends, so it never reads a command cut short.
TEST_F(StandInTest, AKeyThatCannotBeWrittenToTheToolIsNotStored) {
  struct Case {
    int code;
    std::string text;
  } cases[] = {
      {EPIPE, "Platform failure: Broken pipe (os error 32)"},
      {EIO, "Platform failure: Input/output error (os error 5)"},
      {0, "Platform failure: failed to write whole buffer"},  // a write that takes nothing
  };
  for (const auto& c : cases) {
    for (unsigned failing : {1u, 2u}) {  // the first piece of the command, or the last
      SCOPED_TRACE(c.text + (failing == 1 ? ", the first piece" : ", the last piece"));
      drop_item();
      // Pieces of 64 bytes: the command for the tool is two of them, cut
      // inside the key (a tool that read the first alone would store "sk-").
      ProcessResult set = run({kSetKey.args, kSetKey.input, true}, SyscallFaults()
                                                                        .only_kinds({SyscallFaults::Kind::Pipes})
                                                                        .short_pieces(64)
                                                                        .fail_once(SyscallFaults::Call::Write,
                                                                                   failing, c.code)
                                                                        .env());
      EXPECT_EQ(set.err, keychain_error(c.text));
      EXPECT_EQ(set.status, 2);
      EXPECT_EQ(item(), std::nullopt);
    }
  }
}
