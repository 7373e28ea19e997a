/*
 * Keeps every per-provider setting in one table indexed by the enum's numeric value. Each accessor
 * is therefore a single field read, and other_provider swaps between the two enumerators.
 */
#include "provider.h"

namespace {

struct ProviderInfo {
  std::string_view display_name;
  std::string_view key_word;
  std::string_view key_variable;
  std::string_view keychain_account;
  std::string_view base_address;
  bool reports_cost;
};

// Rows must stay in the enum's order: row 0 belongs to the value 0 and row 1 to the value 1.
constexpr ProviderInfo kProviders[] = {
    {"OpenRouter", "openrouter", "OPENROUTER_API_KEY", "openrouter-api-key", "https://openrouter.ai/api", true},
    {"Kestrin", "kestrin", "KESTRIN_API_KEY", "kestrin-api-key", "https://api.kestrin.dev", false},
};

// Expects one of the two declared enumerators; the cast value is used directly as the row index.
const ProviderInfo& info(Provider provider) { return kProviders[static_cast<uint8_t>(provider)]; }

}  // namespace

std::string_view provider_display_name(Provider provider) { return info(provider).display_name; }
std::string_view provider_key_word(Provider provider) { return info(provider).key_word; }
std::string_view provider_key_variable(Provider provider) { return info(provider).key_variable; }
std::string_view provider_keychain_account(Provider provider) { return info(provider).keychain_account; }
std::string_view provider_base_address(Provider provider) { return info(provider).base_address; }
bool provider_reports_cost(Provider provider) { return info(provider).reports_cost; }

Provider other_provider(Provider provider) {
  return provider == Provider::OpenRouter ? Provider::Kestrin : Provider::OpenRouter;
}
