// The two decision services a run can talk to, and everything that differs
// between them: names, key variable, keychain account and base address.
#pragma once

#include <cstdint>
#include <string_view>

enum class Provider : uint8_t { OpenRouter = 0, Kestrin = 1 };

std::string_view provider_display_name(Provider provider);  // "OpenRouter"
std::string_view provider_key_word(Provider provider);      // "openrouter", also its section name
std::string_view provider_key_variable(Provider provider);  // "OPENROUTER_API_KEY"
std::string_view provider_keychain_account(Provider provider);  // "openrouter-api-key"
std::string_view provider_base_address(Provider provider);  // built-in base URL
bool provider_reports_cost(Provider provider);
Provider other_provider(Provider provider);
