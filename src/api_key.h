// Where a run's API key comes from: the provider's key variable, else the
// keychain. `config list` shows the source without the key.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "auth/keychain.h"
#include "provider.h"
#include "run_error.h"

// Where an API key comes from, as `config list` shows it.
struct KeySource {
  struct Environment {
    Provider provider;
  };
  struct Keychain {};
  struct NotSet {};
  struct Unavailable {
    std::string message;
  };
  std::variant<Environment, Keychain, NotSet, Unavailable> value;
};

// "from OPENROUTER_API_KEY", "from the keychain", "not set", "keychain unavailable: {}"
std::string key_source_text(const KeySource& source);

struct FoundKey {
  std::string key;
  KeySource source;  // Environment or Keychain
};

// The key in the provider's variable (when it holds a non-empty text), else
// the one in the keychain, reached through `keychain`.
std::expected<FoundKey, KeyError> find_api_key(Provider provider, const std::optional<std::string>& variable,
                                               const KeychainEntryCall& keychain = ::keychain_entry);

// The provider's key variable as UTF-8 text; unset or not UTF-8 is nullopt.
std::optional<std::string> read_key_variable(Provider provider);
