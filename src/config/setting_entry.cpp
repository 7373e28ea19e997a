/*
 * Picks the active provider: the first top-level "provider" entry decides, and any other value, or
 * none, means OpenRouter.
 */
#include "config/setting_entry.h"

#include <algorithm>

Provider active_provider(const std::vector<SettingEntry>& entries) {
  const auto chosen = std::ranges::find_if(entries, [](const SettingEntry& entry) {
    return entry.scope == SettingScope::TopLevel && entry.key == "provider";
  });
  if (chosen != entries.end() && chosen->value == provider_key_word(Provider::Kestrin)) return Provider::Kestrin;
  return Provider::OpenRouter;
}
