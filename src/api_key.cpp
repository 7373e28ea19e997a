/*
 * Resolves a provider's API key and says where it came from. read_key_variable gives the
 * environment value, or nullopt when it is unset or not UTF-8. find_api_key uses that value when
 * it is non-empty and only otherwise calls the keychain lookup it is passed. key_source_text
 * renders the resulting KeySource as the one-line description.
 */
#include "api_key.h"

#include <fmt/format.h>

#include <cstdlib>

#include "text.h"

std::string key_source_text(const KeySource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, KeySource::Environment>) {
          return fmt::format("from {}", provider_key_variable(s.provider));
        } else if constexpr (std::is_same_v<S, KeySource::Keychain>) {
          return "from the keychain";
        } else if constexpr (std::is_same_v<S, KeySource::NotSet>) {
          return "not set";
        } else {
          // This is the remaining alternative, Unavailable, and it carries its message.
          return fmt::format("keychain unavailable: {}", s.message);
        }
      },
      source.value);
}

std::optional<std::string> read_key_variable(Provider provider) {
  const char* value = std::getenv(std::string(provider_key_variable(provider)).c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 is treated like an unset variable, so the keychain is tried
  // instead.
  if (!scan_utf8(text).valid) return std::nullopt;
  return text;
}

std::expected<FoundKey, KeyError> find_api_key(Provider provider, const std::optional<std::string>& variable,
                                               const KeychainEntryCall& keychain) {
  // An empty value counts as no value. Any other text is used exactly as given, surrounding spaces
  // included.
  if (variable && !variable->empty()) return FoundKey{*variable, KeySource{KeySource::Environment{provider}}};
  auto entry = keychain(provider);
  // Failing to reach the keychain at all is reported as a Keychain error, with the text of the
  // failure.
  if (!entry) return std::unexpected(KeyError{KeyError::Keychain{entry.error(), provider}});
  auto password = (*entry)->get_password();
  if (password) return FoundKey{std::move(*password), KeySource{KeySource::Keychain{}}};
  // Only a missing item becomes Missing. Any other store failure, such as a password that is not
  // UTF-8, becomes a Keychain error carrying its text.
  if (std::holds_alternative<StoreError::Missing>(password.error().value)) {
    return std::unexpected(KeyError{KeyError::Missing{provider}});
  }
  return std::unexpected(KeyError{KeyError::Keychain{keychain_error_text(password.error()), provider}});
}
