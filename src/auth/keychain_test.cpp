#include "auth/keychain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>

#include "fake_keychain.h"
#include "process.h"

namespace {

template <typename T>
std::string error_text(const std::expected<T, StoreError>& result) {
  return result ? std::string("(success)") : keychain_error_text(result.error());
}

// Every keychain item lives in a fresh directory that the stand-in tool
// reads from its environment.
class KeychainTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // As the program does at start: a tool that goes away is a write error.
    ::signal(SIGPIPE, SIG_IGN);
  }
  void SetUp() override {
    ::setenv("FAKE_SECURITY_DIR", items_.path().c_str(), 1);
    ::unsetenv("FAKE_SECURITY_FAULT");
  }
  void TearDown() override {
    ::unsetenv("FAKE_SECURITY_DIR");
    ::unsetenv("FAKE_SECURITY_FAULT");
  }
  void fault(const char* kind) { ::setenv("FAKE_SECURITY_FAULT", kind, 1); }
  void put_item(const std::string& password) { items_.write("tolvane--openrouter-api-key", password); }
  std::string argv_log() const { return read_file(items_.path() + "/argv.log"); }

  TempDir items_;
  KeychainStore store_{kFakeTool};
  std::shared_ptr<KeychainCredential> item_ = store_.build("tolvane", "openrouter-api-key");
};

}  // namespace

TEST_F(KeychainTest, StoresReplacesAndReadsWithTheKeyNeverAnArgument) {
  ASSERT_EQ(error_text(item_->set_password("sk-or-first")), "(success)");
  ASSERT_EQ(error_text(item_->set_password("sk-or-second")), "(success)");
  EXPECT_EQ(item_->get_password(), "sk-or-second");
  EXPECT_EQ(argv_log(),
            "-i \n"
            "-i \n"
            "find-generic-password -s tolvane -a openrouter-api-key -w \n");
}

TEST_F(KeychainTest, MissingItemAndDelete) {
  EXPECT_EQ(error_text(item_->get_password()), "No matching credential found");
  EXPECT_EQ(error_text(item_->delete_credential()), "No matching credential found");
  put_item("sk-1");
  EXPECT_EQ(error_text(item_->delete_credential()), "(success)");
  EXPECT_EQ(error_text(item_->get_password()), "No matching credential found");
  EXPECT_EQ(argv_log(),
            "find-generic-password -s tolvane -a openrouter-api-key -w \n"
            "delete-generic-password -s tolvane -a openrouter-api-key \n"
            "delete-generic-password -s tolvane -a openrouter-api-key \n"
            "find-generic-password -s tolvane -a openrouter-api-key -w \n");
  // The tool's status for a missing item means the same when storing.
  fault("missing");
  EXPECT_EQ(error_text(item_->set_password("sk-1")), "No matching credential found");
}

TEST_F(KeychainTest, OnlyTheToolsLineFeedIsDropped) {
  put_item("sk-1\n");  // the tool prints "sk-1\n\n"
  EXPECT_EQ(item_->get_password(), "sk-1\n");
  put_item("sk-\xff");
  auto result = item_->get_password();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(keychain_error_text(result.error()), "Password data is not valid UTF-8");
  EXPECT_EQ(std::get<StoreError::NotText>(result.error().value).bytes, "sk-\xff");
}

TEST_F(KeychainTest, BothPipesAreReadTogether) {
  fault("noisy");
  std::string big(300 * 1024, 'k');
  put_item(big);
  EXPECT_EQ(item_->get_password(), big);
}

TEST_F(KeychainTest, WarningWhileStoringIsAFailureEvenWithStatusZero) {
  fault("warn");
  EXPECT_EQ(error_text(item_->set_password("sk-1")),
            "Couldn't access platform storage: " + kFakeTool + ": security: warning: keychain is locked");
  // A read that succeeds does not look at standard error.
  put_item("sk-2");
  EXPECT_EQ(item_->get_password(), "sk-2");
}

TEST_F(KeychainTest, ToolKilledBySignal) {
  fault("kill");
  EXPECT_EQ(error_text(item_->set_password("sk-1")), "Couldn't access platform storage: " + kFakeTool + ": ");
  EXPECT_EQ(error_text(item_->get_password()), "Couldn't access platform storage: " + kFakeTool + ": ");
}

TEST_F(KeychainTest, InvalidUtf8OnStandardErrorShowsReplacementCharacters) {
  fault("bad-utf8");
  std::string expected = "Couldn't access platform storage: " + kFakeTool + ": caf\uFFFD \uFFFD!\uFFFD";
  EXPECT_EQ(error_text(item_->set_password("sk-1")), expected);
  EXPECT_EQ(error_text(item_->get_password()), expected);
}

TEST_F(KeychainTest, SecretsThatCannotStandAsOneWordAreRefusedBeforeTheToolRuns) {
  EXPECT_EQ(error_text(item_->set_password("sk-\xff")), "Value of 'secret' is invalid: not UTF-8");
  for (const char* secret : {"a\"; delete-generic-password", "a b", "a\nb", "a'b", "a\\b"}) {
    EXPECT_EQ(error_text(item_->set_password(secret)),
              "Value of 'secret' is invalid: holds white space, a quote, a backslash or a control character");
  }
  struct stat status;
  EXPECT_NE(::stat((items_.path() + "/argv.log").c_str(), &status), 0);
}

TEST_F(KeychainTest, ToolThatCannotBeStarted) {
  auto item = KeychainStore("/nonexistent/security").build("tolvane", "kestrin-api-key");
  EXPECT_EQ(error_text(item->get_password()), "Platform failure: No such file or directory (os error 2)");
  EXPECT_EQ(error_text(item->set_password("sk-1")), "Platform failure: No such file or directory (os error 2)");
}

TEST(SecurityFailure, TrimsUnicodeWhiteSpace) {
  auto error = security_failure("/usr/bin/security", "\xC2\xA0\t item locked \xE3\x80\x80\n");
  EXPECT_EQ(keychain_error_text(error), "Couldn't access platform storage: /usr/bin/security: item locked");
}

TEST(KeychainEntry, MissingToolIsReportedAsItsText) {
  struct stat status;
  if (::stat("/usr/bin/security", &status) == 0) GTEST_SKIP() << "this machine has the keychain tool";
  for (Provider provider : {Provider::OpenRouter, Provider::Kestrin}) {
    auto entry = security_entry(provider);
    ASSERT_FALSE(entry.has_value());
    EXPECT_EQ(entry.error(), "Couldn't access platform storage: /usr/bin/security not found");
  }
}

// What is kept of the tool's output is bounded: a password up to the bound is
// read whole; a tool that writes on without end is killed and waited for, and
// the operation fails with a file-too-large error.
TEST_F(KeychainTest, ToolOutputIsBounded) {
  constexpr size_t kBound = size_t{4} << 20;
  put_item(std::string(kBound - 1, 'k'));  // with the tool's line feed, the bound itself
  EXPECT_EQ(item_->get_password(), std::string(kBound - 1, 'k'));
  put_item(std::string(kBound, 'k'));
  const std::string too_large = "Platform failure: File too large (os error 27)";
  EXPECT_EQ(error_text(item_->get_password()), too_large);
  fault("endless");
  EXPECT_EQ(error_text(item_->get_password()), too_large);
  EXPECT_EQ(error_text(item_->set_password("sk-1")), too_large);
  EXPECT_EQ(error_text(item_->delete_credential()), too_large);
  // Every tool run was reaped: no child is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

namespace {

void on_child(int) {}

}  // namespace

// A process may start with SIGCHLD ignored, or with its children not to be
// waited for: the tool's status is still what decides, and the disposition is
// as it was afterwards.
TEST_F(KeychainTest, ToolStatusIsSeenWhateverSigchldWasSetTo) {
  struct Case {
    const char* name;
    struct sigaction action;
  };
  struct sigaction ignored = {}, no_wait = {};
  ignored.sa_handler = SIG_IGN;
  no_wait.sa_handler = on_child;
  no_wait.sa_flags = SA_NOCLDWAIT;
  for (const Case& c : {Case{"ignored", ignored}, Case{"handled without waits", no_wait}}) {
    SCOPED_TRACE(c.name);
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGCHLD, &c.action, &before), 0);
    EXPECT_EQ(error_text(item_->set_password("sk-or-1")), "(success)");
    EXPECT_EQ(item_->get_password(), "sk-or-1");
    EXPECT_EQ(error_text(item_->delete_credential()), "(success)");
    EXPECT_EQ(error_text(item_->delete_credential()), "No matching credential found");
    EXPECT_EQ(error_text(item_->get_password()), "No matching credential found");
    struct sigaction after;
    ASSERT_EQ(::sigaction(SIGCHLD, &before, &after), 0);
    EXPECT_EQ(after.sa_handler, c.action.sa_handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.action.sa_flags & SA_NOCLDWAIT);
  }
}
