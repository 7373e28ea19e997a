/*
 * Tests the text the config command produces: the list with its values, sources and aligned "#"
 * column, how get resolves a key against the sections and the active provider, which subcommands a
 * kept settings error stops, and how the path is shown. Each test fixes the variables it depends
 * on through ScopedEnv, so the API key source and the settings file location come from the
 * environment the test sets.
 */
#include "config/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_env.h"

namespace {

// Turns a braced list of entries into the vector that config_list_text and SettingsResult take.
std::vector<SettingEntry> entries(std::initializer_list<SettingEntry> list) { return list; }

// Folds the error case into a string prefixed "error: ", so a single EXPECT_EQ can compare a
// success and a failure alike.
std::string output_or_error(const ConfigCommand& command, const SettingsResult& settings) {
  auto output = config_command_output(command, settings);
  return output ? *output : "error: " + config_error_text(output.error());
}

// Keys come from the variables here, so the keychain is never asked.
class ConfigListTest : public testing::Test {
 protected:
  ScopedEnv env_{ScopedEnv::Values{{"OPENROUTER_API_KEY", "sk-or"}, {"KESTRIN_API_KEY", "sk-k"}}};
};

}  // namespace

// With provider set to kestrin at top level, the kestrin section's model beats both "top" and the
// openrouter one. The openrouter max-cost is ignored and shows as the default "none". The default
// base-url is kestrin's.
TEST_F(ConfigListTest, KestrinSectionWinsWhenKestrinIsActive) {
  auto list = entries({{"provider", "kestrin", SettingScope::TopLevel},
                       {"model", "top", SettingScope::TopLevel},
                       {"concurrency", "8", SettingScope::TopLevel},
                       {"model", "k-model", SettingScope::Kestrin},
                       {"model", "or-model", SettingScope::OpenRouter},
                       {"max-cost", "0.5", SettingScope::OpenRouter}});
  EXPECT_EQ(config_list_text(list),
            "base-url = \"https://api.kestrin.dev\"  # default\n"
            "concurrency = 8                       # config file\n"
            "max-cost = \"none\"                     # default\n"
            "max-time = \"none\"                     # default\n"
            "max-tokens = \"none\"                   # default\n"
            "model = \"k-model\"                     # config file [kestrin]\n"
            "provider = \"kestrin\"                  # config file\n"
            "request-timeout = \"10s\"               # default\n"
            "# API key: from KESTRIN_API_KEY\n");
}

// No provider is set, so openrouter is active and its section's model applies. The accented
// letters take two bytes each but count as one character, so the long model line still lines up.
// 0.5 and 1000 are written bare as TOML numbers, while "none" and "10s" are quoted strings.
TEST_F(ConfigListTest, ValuesAreWrittenAsTomlAndAlignedByCharacters) {
  auto list = entries({{"model", "ünïcödé-módèl-with-a-long-name", SettingScope::OpenRouter},
                       {"max-cost", "0.5", SettingScope::TopLevel},
                       {"max-tokens", "1000", SettingScope::TopLevel}});
  EXPECT_EQ(config_list_text(list),
            "base-url = \"https://openrouter.ai/api\"    # default\n"
            "concurrency = 100                         # default\n"
            "max-cost = 0.5                            # config file\n"
            "max-time = \"none\"                         # default\n"
            "max-tokens = 1000                         # config file\n"
            "model = \"ünïcödé-módèl-with-a-long-name\"  # config file [openrouter]\n"
            "provider = \"openrouter\"                   # default\n"
            "request-timeout = \"10s\"                   # default\n"
            "# API key: from OPENROUTER_API_KEY\n");
}

// The expected reason differs by platform. On macOS the test only runs where the keychain tool is
// absent.
TEST(ConfigList, KeyLineTellsAnUnusableKeychain) {
#if defined(__APPLE__)
  struct stat status;
  if (::stat("/usr/bin/security", &status) == 0) GTEST_SKIP() << "this machine has the keychain tool";
  const std::string why = "/usr/bin/security not found";
#else
  const std::string why = "no session bus";
#endif
  // An empty variable falls through to the keychain; with no session bus
  // named, the machine's own keyring is never reached.
  ScopedEnv env({{"OPENROUTER_API_KEY", ""}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
  std::string text = config_list_text({});
  EXPECT_EQ(text.substr(text.rfind("# API key")),
            "# API key: keychain unavailable: Couldn't access platform storage: " + why + "\n");
}

// Openrouter is the default provider, so plain "model" gives or-model. "kestrin.model" falls back
// to the top-level "top" because the kestrin section has none. "kestrin.concurrency" is 7, but
// plain "concurrency" is the default 100. Keys are case-sensitive, and provider has no scoped
// form.
TEST(ConfigGet, FollowsTheKeysSectionOrTheActiveProvider) {
  auto list = entries({{"model", "top", SettingScope::TopLevel},
                       {"model", "or-model", SettingScope::OpenRouter},
                       {"concurrency", "7", SettingScope::Kestrin}});
  struct Case {
    std::string key, out;
  } cases[] = {
      {"model", "or-model\n"},
      {"kestrin.model", "top\n"},
      {"openrouter.model", "or-model\n"},
      {"kestrin.concurrency", "7\n"},
      {"concurrency", "100\n"},
      {"kestrin.base-url", "https://api.kestrin.dev\n"},
      {"request-timeout", "10s\n"},
      {"Model", "error: unknown key `Model`; the keys are base-url, concurrency, max-cost, max-time, max-tokens, "
                "model, provider, request-timeout, and all but provider also as openrouter.<key> or kestrin.<key>"},
      {"kestrin.provider", "error: unknown key `kestrin.provider`; the keys are base-url, concurrency, max-cost, "
                           "max-time, max-tokens, model, provider, request-timeout, and all but provider also as "
                           "openrouter.<key> or kestrin.<key>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::Get{c.key}}, list), c.out) << c.key;
  }
}

TEST(ConfigCommandOutput, AKeptSettingsErrorMattersToListAndGetOnly) {
  // The variable points at a missing file, so anything that reads the file again finds nothing
  // there.
  ScopedEnv env("TOLVANE_CONFIG", "/nonexistent/dir/config.toml");
  SettingsResult broken = std::unexpected(ConfigError{
      ConfigError::InFile{"/cfg/config.toml", SettingError{SettingError::NotSingleValue{"model"}}}});
  const std::string kept = "error: /cfg/config.toml: `model` needs a single value";
  EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::List{}}, broken), kept);
  EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::Get{"model"}}, broken), kept);
  // Path never looks at the settings result, so the kept error does not reach it.
  EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::Path{}}, broken), "/nonexistent/dir/config.toml\n");
  // The file is read again, and it does not exist: nothing to remove.
  EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::Unset{"model"}}, broken), "");
}

TEST(ConfigCommandOutput, PathIsShownWithBytesThatAreNotUtf8Replaced) {
  // 0xFF is not valid UTF-8, so the shown path replaces it with U+FFFD, the bytes EF BF BD.
  ScopedEnv env("TOLVANE_CONFIG", "/tmp/caf\xff/config.toml");
  EXPECT_EQ(output_or_error(ConfigCommand{ConfigCommand::Path{}}, SettingsResult{}),
            "/tmp/caf\xEF\xBF\xBD/config.toml\n");
}
