#include "api_key.h"

#include <gtest/gtest.h>

#include <ostream>

#include "case_name.h"
#include "fake_keychain.h"
#include "process.h"
#include "scoped_env.h"

namespace {

struct KeyCase {
  const char* name;
  Provider provider;
  std::optional<std::string> variable;  // the key variable's value; nullopt: unset
  // With nullptr the lookup is no_keychain instead of fake_entry, so the test gets the "no
  // keychain available here" error.
  const char* keychain;  // the password of the OpenRouter item; nullptr: no keychain here at all
  std::string found;  // the key and where it came from, or the error's text
  friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
};

class FindApiKey : public testing::TestWithParam<KeyCase> {};

constexpr const char* kStored = "sk-keychain";

// The keychain of the stand-in tool holds an OpenRouter item and no Kestrin item.
TEST_P(FindApiKey, TheVariableComesBeforeTheKeychain) {
  const KeyCase& c = GetParam();
  TempDir items;
  ScopedEnv env("FAKE_SECURITY_DIR", items.path());
  // Only the OpenRouter item is ever written, so a Kestrin lookup with no variable ends in
  // Missing, as in NeitherHasAKey.
  if (c.keychain) items.write("tolvane--openrouter-api-key", c.keychain);
  ScopedEnv variable(std::string(provider_key_variable(c.provider)), c.variable);

  auto key = find_api_key(c.provider, read_key_variable(c.provider),
                          c.keychain ? KeychainEntryCall(fake_entry) : no_keychain);

  // A found key gives the key, a space and its source, for example "sk-env from
  // OPENROUTER_API_KEY". An error goes through run_error_text.
  std::string found = key ? key->key + " " + key_source_text(key->source)
                          : run_error_text(RunError{RunError::ApiKey{key.error()}});
  EXPECT_EQ(found, c.found);
}

// In VariableKeptWithItsSpaces, two spaces precede "from" because the key's own trailing space is
// kept.
INSTANTIATE_TEST_SUITE_P(
    ApiKey, FindApiKey,
    testing::Values(
        KeyCase{"VariableOverKeychain", Provider::OpenRouter, "sk-env", kStored, "sk-env from OPENROUTER_API_KEY"},
        KeyCase{"VariableWithoutKeychain", Provider::Kestrin, "sk-k", nullptr, "sk-k from KESTRIN_API_KEY"},
        KeyCase{"UnsetVariable", Provider::OpenRouter, std::nullopt, kStored, "sk-keychain from the keychain"},
        KeyCase{"EmptyVariable", Provider::OpenRouter, "", kStored, "sk-keychain from the keychain"},
        KeyCase{"VariableNotUtf8", Provider::OpenRouter, "sk-\xff", kStored, "sk-keychain from the keychain"},
        KeyCase{"VariableKeptWithItsSpaces", Provider::OpenRouter, " sk-env ", kStored,
                " sk-env  from OPENROUTER_API_KEY"},
        KeyCase{"NeitherHasAKey", Provider::Kestrin, std::nullopt, kStored,
                "no Kestrin API key: set KESTRIN_API_KEY or run tolvane auth set-key (provider kestrin; "
                "tolvane config set provider openrouter switches)"},
        KeyCase{"KeychainPasswordNotText", Provider::OpenRouter, std::nullopt, "sk-\xff",
                "no keychain available here (Password data is not valid UTF-8); set OPENROUTER_API_KEY instead"},
        KeyCase{"NoKeychainNoVariable", Provider::OpenRouter, "", nullptr,
                "no keychain available here (Couldn't access platform storage: /usr/bin/security not "
                "found); set OPENROUTER_API_KEY instead"}),
    CaseName{});

// The sources `config list` shows when no key was found.
TEST(KeySourceText, WithoutAKey) {
  EXPECT_EQ(key_source_text(KeySource{KeySource::NotSet{}}), "not set");
  EXPECT_EQ(key_source_text(KeySource{KeySource::Unavailable{"Platform failure: Broken pipe (os error 32)"}}),
            "keychain unavailable: Platform failure: Broken pipe (os error 32)");
}

}  // namespace
