/*
 * Tests the auth command end to end against the keychain given by fake_entry, whose items are
 * files in a temporary directory. Each run of run_auth_command happens in a forked child whose
 * standard input is a file, a pipe or a pseudo-terminal and whose standard error is captured into
 * an Outcome together with the exit status. The fixture ties the fake tool to a fresh directory
 * through an environment variable, and its environment-driven faults exercise keychain errors.
 * VisiblePromptTest feeds a pseudo-terminal whose attributes cannot be set, covering the prompt
 * and line-feed rules.
 */
#include "auth/command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fake_keychain.h"
#include "process.h"
#include "process_group.h"
#include "scoped_env.h"
#include "signals.h"

namespace {

// Terminal setter that always fails, so the guard cannot hide the typing and falls back to a
// visible prompt.
int fails(int, int, const termios*) {
  errno = EIO;
  return -1;
}

// The status stays -1 until in_child fills it in.
struct Outcome {
  std::string err;
  int status = -1;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << "status " << outcome.status << ", standard error \"" << outcome.err << "\"";
}

// Runs the command in a child process, whose standard input is `input_fd`
// and whose standard error is collected; `while_running` gets the child's
// id. The child is needed because the command reads descriptor 0, catches
// SIGINT and may leave its key thread blocked in a read.
Outcome in_child(int input_fd, const std::function<int()>& body,
                 const std::function<void(pid_t)>& while_running = {}) {
  int err_pipe[2];
  EXPECT_EQ(::pipe(err_pipe), 0);
  const pid_t pid = start_child([&] {
    ::dup2(input_fd, STDIN_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::_exit(body());
  });
  ::close(err_pipe[1]);
  // Runs before standard error is read, so a signal can reach the child while it waits for input.
  if (while_running) while_running(pid);
  Outcome outcome;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(err_pipe[0], buffer, sizeof buffer)) > 0) outcome.err.append(buffer, static_cast<size_t>(got));
  ::close(err_pipe[0]);
  // The child is reaped only after its standard error reaches end of file.
  const int status = wait_child(pid);
  // A death by signal is mapped to 128 plus the signal number, so SIGINT (2) gives 130, the same
  // value as the command's own interrupted exit.
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

// Every keychain item lives in a fresh directory of the stand-in tool.
class AuthTest : public testing::Test {
 protected:
  // Reads the file that the fake tool writes for the account inside the test directory.
  std::string stored(const char* account = "openrouter-api-key") const {
    return read_file(items_.path() + "/tolvane--" + account);
  }
  // A piped standard input holding `text`.
  Outcome set_key_piped(const std::string& text, const std::vector<SettingEntry>& entries = {}) {
    // A regular file as standard input is not a terminal, so no prompt is written.
    const std::string path = items_.write("input", text);
    const int fd = ::open(path.c_str(), O_RDONLY);
    Outcome outcome = in_child(fd, [&] { return run_auth_command(AuthCommand::SetKey, entries, services_); });
    ::close(fd);
    return outcome;
  }

  TempDir items_;
  // Declared after items_ so that the directory exists before its path is exported.
  ScopedEnv env_{"FAKE_SECURITY_DIR", items_.path()};
  // Only the keychain is replaced here; the terminal setter stays the system's.
  AuthServices services_{fake_entry};
};

}  // namespace

TEST_F(AuthTest, StoreApiKeyTrimsAndChecksTheKey) {
  struct Case {
    std::string text, error;  // empty error: stored as "sk-1"
  } cases[] = {
      {"sk-1", ""},
      {"  sk-1\r\n", ""},
      {"\tsk-1\xC2\xA0\n", ""},  // a no-break space is white space
      {"", "no API key given"},
      {" \r\n", "no API key given"},
  };
  const std::string not_a_key =
      "that does not look like an API key (printable ASCII characters only, no spaces, quotes or backslashes)";
  // Each text fails the shape check for one reason: a space, a double quote, a single quote, a
  // backslash, a tab, a non-ASCII character, DEL or a byte that is not valid UTF-8.
  for (std::string text : {"sk 1", "sk\"1", "sk'1", "sk\\1", "sk\t1", "sk-\xC3\xA9", "sk-\x7F", "sk-\xff"}) {
    EXPECT_EQ(key_input_error_text(store_api_key(Provider::OpenRouter, text, services_).error()), not_a_key) << text;
  }
  // The item is removed before each case so that any stored value comes from that case.
  for (const auto& c : cases) {
    ::unlink((items_.path() + "/tolvane--openrouter-api-key").c_str());
    auto result = store_api_key(Provider::OpenRouter, c.text, services_);
    EXPECT_EQ(result ? std::string() : key_input_error_text(result.error()), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(stored(), "sk-1");
    }
  }
}

TEST_F(AuthTest, StoreApiKeyReportsTheKeychainWithTheKeyVariable) {
  EXPECT_EQ(key_input_error_text(store_api_key(Provider::Kestrin, "sk-1", AuthServices{no_keychain}).error()),
            "no keychain available here (Couldn't access platform storage: /usr/bin/security not found); set "
            "KESTRIN_API_KEY instead");
  // With "warn", the fake tool writes a warning to standard error. store_secret counts any
  // standard error output as a failure, whatever the exit status.
  ScopedEnv fault("FAKE_SECURITY_FAULT", "warn");
  EXPECT_EQ(key_input_error_text(store_api_key(Provider::OpenRouter, "sk-1", services_).error()),
            "no keychain available here (Couldn't access platform storage: " + kFakeTool +
                ": security: warning: keychain is locked); set OPENROUTER_API_KEY instead");
}

TEST_F(AuthTest, RemoveKey) {
  auto remove = [&](const std::vector<SettingEntry>& entries, const AuthServices& services) {
    return in_child(STDIN_FILENO, [&] { return run_auth_command(AuthCommand::RemoveKey, entries, services); });
  };
  const std::vector<SettingEntry> kestrin{{"provider", "kestrin", SettingScope::TopLevel}};
  // The first removal deletes the item; the second finds it missing and still exits 0.
  items_.write("tolvane--kestrin-api-key", "sk-k");
  EXPECT_EQ(remove(kestrin, services_), (Outcome{"tolvane: Kestrin API key removed\n", 0}));
  EXPECT_EQ(remove(kestrin, services_), (Outcome{"tolvane: no Kestrin API key stored\n", 0}));
  EXPECT_EQ(remove({}, services_), (Outcome{"tolvane: no OpenRouter API key stored\n", 0}));
  EXPECT_EQ(remove({}, AuthServices{no_keychain}),
            (Outcome{"tolvane: error: no keychain available here (Couldn't access platform storage: "
                     "/usr/bin/security not found); set OPENROUTER_API_KEY instead\n",
                     2}));
  items_.write("tolvane--openrouter-api-key", "sk-or");
  // With "kill", the tool dies without writing anything, so the message ends in an empty text
  // after the tool path.
  ScopedEnv fault("FAKE_SECURITY_FAULT", "kill");
  EXPECT_EQ(remove({}, services_), (Outcome{"tolvane: error: no keychain available here (Couldn't access platform "
                                            "storage: " + kFakeTool + ": ); set OPENROUTER_API_KEY instead\n",
                                            2}));
}

TEST_F(AuthTest, PipedKeyIsStoredWithoutAPrompt) {
  // The trailing "\r\n" is trimmed before storing.
  EXPECT_EQ(set_key_piped("sk-or-1\r\n"), (Outcome{"tolvane: OpenRouter API key stored in the keychain\n", 0}));
  EXPECT_EQ(stored(), "sk-or-1");
  EXPECT_EQ(set_key_piped("sk-k-1", {{"provider", "kestrin", SettingScope::TopLevel}}),
            (Outcome{"tolvane: Kestrin API key stored in the keychain\n", 0}));
  EXPECT_EQ(stored("kestrin-api-key"), "sk-k-1");
}

TEST_F(AuthTest, PipedInputThatIsNotAKey) {
  EXPECT_EQ(set_key_piped("\n"), (Outcome{"tolvane: error: no API key given\n", 2}));
  // Invalid UTF-8 is rejected while the line is being read, before store_api_key sees it.
  EXPECT_EQ(set_key_piped("sk-\xff\n"),
            (Outcome{"tolvane: error: cannot read the key: stream did not contain valid UTF-8\n", 2}));
}

TEST_F(AuthTest, CtrlCWithAPipedInputWritesNoLineFeed) {
  int in_pipe[2];
  ASSERT_EQ(::pipe(in_pipe), 0);
  // The pipe is never written, so the child blocks on the read; SIGINT is sent only once the child
  // catches it, so the default action cannot kill it first.
  Outcome outcome = in_child(
      in_pipe[0], [&] { return run_auth_command(AuthCommand::SetKey, {}, services_); },
      [&](pid_t pid) {
        ASSERT_TRUE(wait_until_catching(pid, SIGINT));
        ::kill(pid, SIGINT);
      });
  ::close(in_pipe[0]);
  ::close(in_pipe[1]);
  // With a piped input no prompt was shown, so no line feed comes before the message.
  EXPECT_EQ(outcome, (Outcome{"tolvane: interrupted\n", 130}));
}

// A terminal whose attributes cannot be set: the typing shows, so the prompt
// says so and no line feed follows a key; a Ctrl-C still gets one.
class VisiblePromptTest : public AuthTest {
 protected:
  // The slave side becomes the child's standard input, so the command sees a terminal.
  void SetUp() override { ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }
  Outcome set_key(const std::function<void(pid_t)>& while_running) {
    AuthServices services{fake_entry, fails};
    return in_child(slave_, [&] { return run_auth_command(AuthCommand::SetKey, {}, services); }, while_running);
  }
  int master_ = -1, slave_ = -1;
};

TEST_F(VisiblePromptTest, KeyIsStoredWithoutALineFeedAfterIt) {
  // The typed line is queued on the master before the child starts; "sk-typed\n" is 9 bytes.
  ASSERT_EQ(::write(master_, "sk-typed\n", 9), 9);
  // The prompt has no line end, and the stored message follows it directly because visible typing
  // already ended the line.
  EXPECT_EQ(set_key({}), (Outcome{"OpenRouter API key (input will be visible): "
                                  "tolvane: OpenRouter API key stored in the keychain\n",
                                  0}));
  EXPECT_EQ(stored(), "sk-typed");
}

TEST_F(VisiblePromptTest, CtrlCEndsTheLine) {
  Outcome outcome = set_key([](pid_t pid) {
    ASSERT_TRUE(wait_until_catching(pid, SIGINT));
    ::kill(pid, SIGINT);
  });
  // After a visible prompt, Ctrl-C leaves the cursor mid-line, so a line feed comes before the
  // message.
  EXPECT_EQ(outcome, (Outcome{"OpenRouter API key (input will be visible): \ntolvane: interrupted\n", 130}));
}

TEST(KeyPrompt, Texts) {
  termios saved{};
  EXPECT_EQ(key_prompt(Provider::Kestrin, EchoGuard::Hidden{saved}), "Kestrin API key: ");
  EXPECT_EQ(key_prompt(Provider::OpenRouter, EchoGuard::Visible{}), "OpenRouter API key (input will be visible): ");
  // Without a terminal there is no prompt at all.
  EXPECT_EQ(key_prompt(Provider::OpenRouter, EchoGuard::NotTerminal{}), std::nullopt);
}
