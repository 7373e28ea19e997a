// One validated setting of the settings file, and where it stands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "provider.h"

// The provider sections have the provider's value; the top level applies to all.
enum class SettingScope : uint8_t { OpenRouter = 0, Kestrin = 1, TopLevel = 2 };

struct SettingEntry {
  std::string key;    // without section prefix
  std::string value;  // as the option would receive it
  SettingScope scope = SettingScope::TopLevel;
  bool operator==(const SettingEntry&) const = default;
};

// Kestrin when the first top-level "provider" entry is exactly "kestrin".
Provider active_provider(const std::vector<SettingEntry>& entries);
