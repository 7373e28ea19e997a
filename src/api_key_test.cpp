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
  std::optional<std::string> variable;
  bool keychain;  // false: no keychain here at all
  std::string found;  // the key and where it came from, or the error's text
  friend void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }
};

class FindApiKey : public testing::TestWithParam<KeyCase> {};

// The keychain of the stand-in tool holds an OpenRouter key and no Kestrin key.
TEST_P(FindApiKey, TheVariableComesBeforeTheKeychain) {
  const KeyCase& c = GetParam();
  TempDir items;
  ScopedEnv env("FAKE_SECURITY_DIR", items.path());
  items.write("tolvane--openrouter-api-key", "sk-keychain");

  auto key = find_api_key(c.provider, c.variable, c.keychain ? KeychainEntryCall(fake_entry) : no_keychain);

  std::string found = key ? key->key + " " + key_source_text(key->source)
                          : run_error_text(RunError{RunError::ApiKey{key.error()}});
  EXPECT_EQ(found, c.found);
}

INSTANTIATE_TEST_SUITE_P(
    ApiKey, FindApiKey,
    testing::Values(
        KeyCase{"VariableOverKeychain", Provider::OpenRouter, "sk-env", true, "sk-env from OPENROUTER_API_KEY"},
        KeyCase{"VariableWithoutKeychain", Provider::Kestrin, "sk-k", false, "sk-k from KESTRIN_API_KEY"},
        KeyCase{"UnsetVariable", Provider::OpenRouter, std::nullopt, true, "sk-keychain from the keychain"},
        KeyCase{"EmptyVariable", Provider::OpenRouter, "", true, "sk-keychain from the keychain"},
        KeyCase{"NeitherHasAKey", Provider::Kestrin, std::nullopt, true,
                "no Kestrin API key: set KESTRIN_API_KEY or run tolvane auth set-key (provider kestrin; "
                "tolvane config set provider openrouter switches)"},
        KeyCase{"NoKeychainNoVariable", Provider::OpenRouter, "", false,
                "no keychain available here (Couldn't access platform storage: /usr/bin/security not "
                "found); set OPENROUTER_API_KEY instead"}),
    CaseName{});

}  // namespace
