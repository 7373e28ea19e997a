// API keys in the Secret Service: the built program against a real
// gnome-keyring-daemon on a private session bus (keyring.h), and runs that
// read the key against the loopback mock service. Every line of standard
// error and every status is compared whole.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "keyring.h"
#include "mock_service.h"
#include "process.h"
#include "run_fixture.h"

#if !defined(__APPLE__)

namespace {

const std::string kLabel = "tolvane OpenRouter API key";
const std::string kAccount = "openrouter-api-key";
const std::string kKestrinAccount = "kestrin-api-key";

using Env = std::map<std::string, std::optional<std::string>>;

std::string unavailable(const std::string& why, const std::string& variable = "OPENROUTER_API_KEY") {
  return fmt::format("tolvane: error: no keychain available here (Couldn't access platform storage: {}); set {} instead\n",
                     why, variable);
}

// The program against one private keyring, with a settings file that points
// runs at the mock service; the key variable is unset unless a test sets it.
class KeyringTest : public testing::Test {
 protected:
  KeyringTest()
      : mock_([this](const MockRequest& request) {
          std::lock_guard lock(mutex_);
          keys_.push_back(request.header("Authorization").value_or("(none)"));
          return answer_reply(noul_answer(0.9));
        }) {
    settings("");
  }

  void settings(const std::string& extra) {
    dir_.write("config.toml", fmt::format("base-url = \"{}\"\nrequest-timeout = \"60s\"\n{}", mock_.base_url(), extra));
  }
  // The keyring's variables and the settings file, changed by `more`, where
  // nullopt leaves a variable out.
  std::map<std::string, std::string> env(const Env& more = {}) const {
    auto env = keyring_.env();
    env["TOLVANE_CONFIG"] = dir_.path() + "/config.toml";
    for (const auto& [name, value] : more) {
      if (value) {
        env[name] = *value;
      } else {
        env.erase(name);
      }
    }
    return env;
  }
  ProcessResult tolvane(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                        const Env& more = {}) const {
    ProcessOptions options;
    options.env = env(more);
    options.stdin_data = std::move(input);
    return run_tolvane(args, options);
  }
  ProcessResult set_key(const std::string& key, const Env& more = {}) const {
    return tolvane({"auth", "set-key"}, key + "\n", more);
  }
  // The last line of config list: where the key would come from.
  std::string key_line(const Env& more = {}) const {
    ProcessResult result = tolvane({"config", "list"}, std::nullopt, more);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    const auto start = result.out.rfind("# API key: ");
    return start == std::string::npos ? result.out : result.out.substr(start);
  }
  // A one-record filter run; returns its status and what the service saw as the key.
  std::pair<ProcessResult, std::vector<std::string>> run(const Env& more = {}) {
    {
      std::lock_guard lock(mutex_);
      keys_.clear();
    }
    ProcessResult result = tolvane({"filter", "Keep?"}, "a\n", more);
    std::lock_guard lock(mutex_);
    return {result, keys_};
  }
  // Every command that needs the keychain fails with `why`: config list in
  // its key line, the others with the keychain hint and status 2.
  void expect_keychain_unavailable(const std::string& why, const Env& more = {}) const {
    EXPECT_EQ(key_line(more), "# API key: keychain unavailable: Couldn't access platform storage: " + why + "\n");
    for (const auto& [args, input] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"auth", "remove-key"}, ""}, {{"auth", "set-key"}, "sk-or-new\n"}, {{"filter", "Keep?"}, "a\n"}}) {
      ProcessResult result = tolvane(args, input, more);
      EXPECT_EQ(result.err, unavailable(why)) << args[1];
      EXPECT_EQ(result.out, "") << args[1];
      EXPECT_EQ(result.status, 2) << args[1];
    }
  }
  static KeyringItem ours(const std::string& secret, const std::string& label = kLabel) { return {label, secret}; }
  static KeyringItem other_client(const std::string& label, const std::string& secret) { return {label, secret}; }

  PrivateKeyring keyring_;
  TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
  MockService mock_;
};

const std::string kStored = "tolvane: OpenRouter API key stored in the keychain\n";
const std::string kRemoved = "tolvane: OpenRouter API key removed\n";
const std::string kNoneStored = "tolvane: no OpenRouter API key stored\n";

}  // namespace

// A key stored by set-key is one item with the label, the two attributes and
// the program's schema, in the login keyring; a run sends it byte for byte and
// config list says where it comes from.
TEST_F(KeyringTest, AStoredKeyIsReadBackByARunAndByConfigList) {
  keyring_.start_daemon(true);
  EXPECT_EQ(key_line(), "# API key: not set\n");
  ProcessResult stored = set_key("sk-or-v1/{=+~!}");
  EXPECT_EQ(stored.err, kStored);
  EXPECT_EQ(stored.status, 0);
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-v1/{=+~!}")});
  EXPECT_EQ(keyring_.items(kKestrinAccount), std::vector<KeyringItem>{});
  EXPECT_EQ(key_line(), "# API key: from the keychain\n");
  auto [result, keys] = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "a\n");
  EXPECT_EQ(keys, std::vector<std::string>{"Bearer sk-or-v1/{=+~!}"});
}

// Another client's item (secret-tool, its own schema and label) is found by
// the two attributes alone; its value comes back as stored, and one that is
// not UTF-8 is "not text".
TEST_F(KeyringTest, AnotherClientsItemIsUsed) {
  keyring_.start_daemon(true);
  // Any text at all: set-key would refuse this one.
  keyring_.store_as_other_client("my key", kAccount, "sk-or theirs é");
  EXPECT_EQ(key_line(), "# API key: from the keychain\n");
  auto [result, keys] = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(keys, std::vector<std::string>{"Bearer sk-or theirs é"});

  // A value that is not UTF-8 is no key.
  keyring_.store_as_other_client("my key", kAccount, "sk-\xff");
  EXPECT_EQ(key_line(), "# API key: keychain unavailable: Password data is not valid UTF-8\n");
  ProcessResult not_text = tolvane({"filter", "Keep?"}, "a\n");
  EXPECT_EQ(not_text.err, "tolvane: error: no keychain available here (Password data is not valid UTF-8); set "
                          "OPENROUTER_API_KEY instead\n");
  EXPECT_EQ(not_text.status, 2);
}

// Of two matching items, the one changed last is the key: the daemon keeps
// whole seconds, so the second is stored once the clock has moved on.
TEST_F(KeyringTest, OfTwoItemsTheNewestIsUsed) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-older").err, kStored);
  const std::time_t stored = std::time(nullptr);
  while (std::time(nullptr) <= stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  keyring_.store_as_other_client("my key", kAccount, "sk-or-newer", {"note", "mine"});
  ASSERT_EQ(keyring_.items(kAccount).size(), 2u);
  EXPECT_EQ(run().second, std::vector<std::string>{"Bearer sk-or-newer"});
}

// set-key replaces what a lookup finds and leaves one item, whoever stored
// the ones before; the replaced item keeps its label.
TEST_F(KeyringTest, SetKeyLeavesOneItem) {
  keyring_.start_daemon(true);
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<KeyringItem> after;
  } cases[] = {
      {"nothing stored", [] {}, {ours("sk-or-new")}},
      {"its own item", [this] { ASSERT_EQ(set_key("sk-or-old").err, kStored); }, {ours("sk-or-new")}},
      {"another client's item",
       [this] { keyring_.store_as_other_client("my key", kAccount, "sk-or-theirs"); },
       {other_client("my key", "sk-or-new")}},
      {"two items, its own and another client's",
       [this] {
         ASSERT_EQ(set_key("sk-or-old").err, kStored);
         keyring_.store_as_other_client("my key", kAccount, "sk-or-theirs", {"note", "mine"});
         ASSERT_EQ(keyring_.items(kAccount).size(), 2u);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvane({"auth", "remove-key"});
    ASSERT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{});
    c.before();
    ProcessResult result = set_key("sk-or-new");
    EXPECT_EQ(result.err, kStored);
    EXPECT_EQ(result.status, 0);
    auto items = keyring_.items(kAccount);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "sk-or-new");
    if (!c.after.empty()) {
      EXPECT_EQ(items, c.after);
    }
    auto [run_result, keys] = run();
    EXPECT_EQ(keys, std::vector<std::string>{"Bearer sk-or-new"});
  }
}

// remove-key removes every matching item, and only those; with none it says
// so and succeeds.
TEST_F(KeyringTest, RemoveKeyRemovesEveryMatchingItem) {
  keyring_.start_daemon(true);
  keyring_.store_as_other_client("kestrin's", kKestrinAccount, "sk-kestrin");
  struct Case {
    const char* name;
    std::function<void()> before;
    std::string err;
  } cases[] = {
      {"nothing stored", [] {}, kNoneStored},
      {"its own item", [this] { set_key("sk-or-1"); }, kRemoved},
      {"another client's item", [this] { keyring_.store_as_other_client("my key", kAccount, "sk-or-2"); }, kRemoved},
      {"two items",
       [this] {
         set_key("sk-or-1");
         keyring_.store_as_other_client("my key", kAccount, "sk-or-2", {"note", "mine"});
         ASSERT_EQ(keyring_.items(kAccount).size(), 2u);
       },
       kRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    ProcessResult result = tolvane({"auth", "remove-key"});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{});
    EXPECT_EQ(key_line(), "# API key: not set\n");
    EXPECT_EQ(keyring_.items(kKestrinAccount), std::vector<KeyringItem>{other_client("kestrin's", "sk-kestrin")});
  }
}

// Each provider has its own item, under its own account and label.
TEST_F(KeyringTest, EachProviderHasItsOwnItem) {
  keyring_.start_daemon(true);
  EXPECT_EQ(set_key("sk-or-1").err, kStored);
  settings("provider = \"kestrin\"\n");
  EXPECT_EQ(key_line(), "# API key: not set\n");
  EXPECT_EQ(set_key("sk-ke-1").err, "tolvane: Kestrin API key stored in the keychain\n");
  EXPECT_EQ(keyring_.items(kKestrinAccount), std::vector<KeyringItem>{ours("sk-ke-1", "tolvane Kestrin API key")});
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-1")});
  auto [result, keys] = run();
  EXPECT_EQ(keys, std::vector<std::string>{"Bearer sk-ke-1"});
  EXPECT_EQ(tolvane({"auth", "remove-key"}).err, "tolvane: Kestrin API key removed\n");
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-1")});
  settings("");
  EXPECT_EQ(key_line(), "# API key: from the keychain\n");
}

// The key variable wins over a stored key; an empty one falls through.
TEST_F(KeyringTest, TheVariableWins) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-stored").err, kStored);
  EXPECT_EQ(key_line({{"OPENROUTER_API_KEY", "sk-or-env"}}), "# API key: from OPENROUTER_API_KEY\n");
  EXPECT_EQ(run({{"OPENROUTER_API_KEY", "sk-or-env"}}).second, std::vector<std::string>{"Bearer sk-or-env"});
  EXPECT_EQ(run({{"OPENROUTER_API_KEY", ""}}).second, std::vector<std::string>{"Bearer sk-or-stored"});
}

// A login keyring that is locked, with no prompter on the bus to unlock it (a
// headless machine), is reported as locked by every command: never as a key
// not set or not stored. Nothing is replaced or removed behind the lock.
TEST_F(KeyringTest, ALockedKeyringIsReportedAsLocked) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-old").err, kStored);
  keyring_.stop_daemon();
  keyring_.start_daemon(false);
  const std::string locked = "the Secret Service keyring is locked";
  expect_keychain_unavailable(locked);
  // A new key for a provider with none stored goes to the locked collection.
  settings("provider = \"kestrin\"\n");
  ProcessResult result = set_key("sk-ke-new");
  EXPECT_EQ(result.err, unavailable(locked, "KESTRIN_API_KEY"));
  EXPECT_EQ(result.status, 2);
  // The variable still serves.
  settings("");
  EXPECT_EQ(run({{"OPENROUTER_API_KEY", "sk-or-env"}}).second, std::vector<std::string>{"Bearer sk-or-env"});

  keyring_.stop_daemon();
  keyring_.start_daemon(true);
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-old")});
  EXPECT_EQ(keyring_.items(kKestrinAccount), std::vector<KeyringItem>{});
}

// A keyring daemon that does not answer (stopped) is given up: each command
// ends with one line instead of waiting for it.
TEST_F(KeyringTest, AStoppedServiceIsGivenUp) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-old").err, kStored);
  ASSERT_EQ(::kill(keyring_.daemon_pid(), SIGSTOP), 0);
  expect_keychain_unavailable("the Secret Service did not answer");
  ASSERT_EQ(::kill(keyring_.daemon_pid(), SIGCONT), 0);
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-old")});
}

// A session bus on which no Secret Service runs, and none can be started.
TEST_F(KeyringTest, ABusWithoutTheService) {
  expect_keychain_unavailable("no Secret Service on the session bus");
}

// The session bus is the one the address names, else the per-user socket in
// the runtime folder; with neither there is none, and no bus is started for
// the occasion (GLib would try dbus-launch on an X11 display).
TEST_F(KeyringTest, TheSessionBusIsFoundOrNone) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-1").err, kStored);
  TempDir elsewhere;
  const std::string launched = elsewhere.path() + "/dbus-launch ran";
  elsewhere.write("bin/dbus-launch", "#!/bin/sh\ntouch '" + launched + "'\nexit 1\n");
  ::chmod((elsewhere.path() + "/bin/dbus-launch").c_str(), 0755);
  ::mkdir((elsewhere.path() + "/run").c_str(), 0700);
  const Env x11 = {{"DISPLAY", ":0"}, {"PATH", elsewhere.path() + "/bin:/usr/bin:/bin"}};
  struct Case {
    const char* name;
    Env env;
    std::string line;
  } cases[] = {
      {"the address", {{"XDG_RUNTIME_DIR", elsewhere.path() + "/run"}}, "from the keychain"},
      {"the runtime folder's socket", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}, "from the keychain"},
      {"neither", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", elsewhere.path() + "/run"}},
       "keychain unavailable: Couldn't access platform storage: no session bus"},
      {"an empty address", {{"DBUS_SESSION_BUS_ADDRESS", ""}},
       "keychain unavailable: Couldn't access platform storage: no session bus"},
      {"no runtime folder", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
       "keychain unavailable: Couldn't access platform storage: no session bus"},
      {"a relative runtime folder", {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", "run"}},
       "keychain unavailable: Couldn't access platform storage: no session bus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    env.insert(x11.begin(), x11.end());
    EXPECT_EQ(key_line(env), "# API key: " + c.line + "\n");
  }
  Env neither = cases[2].env;
  neither.insert(x11.begin(), x11.end());
  ProcessResult result = tolvane({"auth", "remove-key"}, std::nullopt, neither);
  EXPECT_EQ(result.err, unavailable("no session bus"));
  EXPECT_EQ(result.status, 2);
  struct stat status;
  EXPECT_NE(::stat(launched.c_str(), &status), 0) << "a bus was launched";
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{ours("sk-or-1")});
}

// A libsecret that cannot be loaded, or lacks a function, leaves the keychain
// unavailable with one line; every command still runs.
TEST_F(KeyringTest, ALibsecretThatCannotServe) {
  keyring_.start_daemon(true);
  TempDir broken;
  broken.write("libsecret-1.so.0", "not a library\n");
  struct Case {
    std::string dir;
    std::string why;
  } cases[] = {
      {TOLVANE_LIBSECRET_LACKING_DIR, "libsecret-1.so.0 has no function secret_value_unref"},
      {broken.path(), "libsecret-1.so.0 could not be loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Env env = {{"LD_LIBRARY_PATH", c.dir}};
    expect_keychain_unavailable(c.why, env);
    auto [result, keys] = run({{"LD_LIBRARY_PATH", c.dir}, {"OPENROUTER_API_KEY", "sk-or-env"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(keys, std::vector<std::string>{"Bearer sk-or-env"});
    EXPECT_EQ(tolvane({"--help"}, std::nullopt, env).status, 0);
  }
  EXPECT_EQ(keyring_.items(kAccount), std::vector<KeyringItem>{});
}

namespace {

// The libraries the dynamic loader opened for one run of tolvane, as its
// LD_DEBUG=files trace names them.
std::string loaded_libraries(const std::vector<std::string>& args, std::map<std::string, std::string> env,
                             std::optional<std::string> input = std::nullopt) {
  TempDir trace;
  env["LD_DEBUG"] = "files";
  env["LD_DEBUG_OUTPUT"] = trace.path() + "/ld";
  ProcessOptions options;
  options.env = env;
  options.stdin_data = std::move(input);
  ProcessResult result = run_tolvane(args, options);
  EXPECT_NE(result.status, -1);
  std::string text;
  DIR* dir = ::opendir(trace.path().c_str());
  for (dirent* entry; dir != nullptr && (entry = ::readdir(dir)) != nullptr;) {
    if (std::string_view(entry->d_name).starts_with("ld.")) text += read_file(trace.path() + "/" + entry->d_name);
  }
  if (dir != nullptr) ::closedir(dir);
  return text;
}

bool loads_keychain_library(const std::string& trace) {
  for (const char* name : {"libsecret-1.so", "libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so"}) {
    if (trace.find(name) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Commands that need no key load neither libsecret nor GLib: help, the
// settings path, and a run whose key is in the variable. One that looks the
// key up in the keychain does (which shows the trace sees it).
TEST_F(KeyringTest, OnlyAKeyLookupLoadsTheLibrary) {
  keyring_.start_daemon(true);
  ASSERT_EQ(set_key("sk-or-1").err, kStored);
  struct Case {
    std::vector<std::string> args;
    Env more;
    bool loads;
  } cases[] = {
      {{"--help"}, {}, false},
      {{"config", "path"}, {}, false},
      {{"filter", "Keep?"}, {{"OPENROUTER_API_KEY", "sk-or-env"}}, false},
      {{"config", "list"}, {{"OPENROUTER_API_KEY", "sk-or-env"}}, false},
      {{"config", "list"}, {}, true},
      {{"filter", "Keep?"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", fmt::join(c.args, " "), c.more.empty() ? "" : "with the variable"));
    const std::string trace = loaded_libraries(c.args, env(c.more), "a\n");
    ASSERT_NE(trace, "");
    EXPECT_EQ(loads_keychain_library(trace), c.loads);
  }
}

#endif
