/*
 * Turns each run, key-input and keychain-store error into its one fixed user-facing text. Each
 * function visits the error's variant with an Overloaded set of lambdas, one per alternative, so
 * each alternative has exactly one text. Keychain failures in key errors and key input share
 * fmt_keychain_hint, which wraps the message through fmt_no_keychain and names the provider's key
 * variable. Provider names, key variables and key words come from the provider helpers, not from
 * this file.
 */
#include "run_error.h"

#include <fmt/format.h>

namespace {

// Merges the lambdas into one callable. std::visit does not compile unless every alternative of
// the variant has a matching overload.
template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string key_error_text(const KeyError& error) {
  return std::visit(
      Overloaded{
          [](const KeyError::Missing& missing) {
            Provider provider = missing.provider;
            // The text names this provider's key variable and the other provider's key word, so a
            // user can either set the key or switch providers.
            return fmt::format(
                "no {} API key: set {} or run tolvane auth set-key (provider {}; tolvane config set provider {} "
                "switches)",
                provider_display_name(provider), provider_key_variable(provider), provider_key_word(provider),
                provider_key_word(other_provider(provider)));
          },
          [](const KeyError::Keychain& keychain) { return fmt_keychain_hint(keychain.message, keychain.provider); },
      },
      error.value);
}

}  // namespace

std::string fmt_no_keychain(std::string_view message) {
  return fmt::format("no keychain available here ({})", message);
}

std::string fmt_keychain_hint(std::string_view message, Provider provider) {
  return fmt::format("{}; set {} instead", fmt_no_keychain(message), provider_key_variable(provider));
}

std::string run_error_text(const RunError& error) {
  return std::visit(
      Overloaded{
          [](const RunError::ApiKey& e) { return key_error_text(e.error); },
          [](const RunError::HttpClient& e) { return fmt::format("cannot start the HTTP client: {}", e.message); },
          [](const RunError::ReadInput& e) { return fmt::format("cannot read input: {}", io_error_text(e.error)); },
          [](const RunError::WriteOutput& e) { return output_error_text(e.error); },
          [](const RunError::Service& e) { return fmt::format("service error: {}", e.message); },
          [](const RunError::UsageMissing& e) {
            // One kind picks both the missing noun and the flag it blocks: Cost pairs with
            // --max-cost, and any other kind with token count and --max-tokens.
            bool cost = e.kind == UsageKind::Cost;
            return fmt::format("the service reported no {}, so {} cannot be enforced", cost ? "cost" : "token count",
                               cost ? "--max-cost" : "--max-tokens");
          },
          [](const RunError::MaxTimeTooLong& e) {
            return fmt::format("--max-time {} is too long", format_duration(e.max_time));
          },
          [](const RunError::CostNotReported& e) {
            return fmt::format("{} reports no cost, so --max-cost cannot be enforced; use --max-tokens instead",
                               provider_display_name(e.provider));
          },
          [](const RunError::GlobalMaxCost& e) {
            Provider other = other_provider(e.provider);
            // The value goes in both as {0} and as written, and {3} is the other provider's key
            // word. The advice is to move the top-level limit under the provider that reports cost
            // and to limit the other provider by tokens.
            return fmt::format(
                "max-cost = {0} in the config file applies to every provider, but {1} reports no cost; keep it for "
                "{2} with tolvane config set {3}.max-cost {0} and tolvane config unset max-cost, and limit {1} runs "
                "with max-tokens",
                e.value, provider_display_name(e.provider), provider_display_name(other), provider_key_word(other));
          },
          [](const RunError::HttpClientFailed& e) { return fmt::format("HTTP client failed: {}", e.message); },
      },
      error.value);
}

std::string key_input_error_text(const KeyInputError& error) {
  return std::visit(
      Overloaded{
          [](const KeyInputError::Empty&) { return std::string("no API key given"); },
          [](const KeyInputError::NotAKey&) {
            // The text only describes the rule to the user; the check itself is not made here.
            return std::string(
                "that does not look like an API key (printable ASCII characters only, no spaces, quotes or "
                "backslashes)");
          },
          [](const KeyInputError::Keychain& e) { return fmt_keychain_hint(e.message, e.provider); },
      },
      error.value);
}

// Unlike the run texts, these start with a capital letter. A keychain failure can be passed into
// KeyError::Keychain or KeyInputError::Keychain as the message that fmt_keychain_hint wraps.
std::string keychain_error_text(const StoreError& error) {
  return std::visit(
      Overloaded{
          [](const StoreError::System& e) { return fmt::format("Platform failure: {}", io_error_text(e.error)); },
          [](const StoreError::Access& e) { return fmt::format("Couldn't access platform storage: {}", e.message); },
          [](const StoreError::Missing&) { return std::string("No matching credential found"); },
          [](const StoreError::NotText&) { return std::string("Password data is not valid UTF-8"); },
          [](const StoreError::BadArgument& e) { return fmt::format("Value of '{}' is invalid: {}", e.name, e.reason); },
          [](const StoreError::Unsupported& e) { return fmt::format("Unsupported: {}", e.message); },
          [](const StoreError::NoStore&) {
            return std::string("No default store has been set, so cannot search or create entries");
          },
      },
      error.value);
}
