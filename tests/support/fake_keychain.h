// Keychain items for tests: over the stand-in keychain tool (built beside the
// tests, its items kept in the directory named by FAKE_SECURITY_DIR), or none
// at all, as on a machine without the system's tool.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "auth/keychain.h"

inline const std::string kFakeTool = std::string(TOLVANE_TOOLS_DIR) + "/fake_security";

inline std::expected<std::shared_ptr<KeychainCredential>, std::string> fake_entry(Provider provider) {
  return KeychainStore(kFakeTool).build("tolvane", std::string(provider_keychain_account(provider)));
}

inline std::expected<std::shared_ptr<KeychainCredential>, std::string> no_keychain(Provider) {
  return std::unexpected(std::string("Couldn't access platform storage: /usr/bin/security not found"));
}
