// The auth command: stores the active provider's API key in the keychain,
// read at a hidden prompt or from a pipe, or removes it. Every message is one
// "tolvane: " line on standard error; only the prompt goes without.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/keychain.h"
#include "auth/prompt.h"
#include "cli/cli.h"
#include "config/setting_entry.h"
#include "run_error.h"

// The places the command reaches outside the process. The program uses the
// system's; tests give a keychain over the stand-in tool and a terminal call
// that fails.
struct AuthServices {
  KeychainEntryCall keychain_entry = ::keychain_entry;
  SetAttributesCall set_terminal_attributes = ::tcsetattr;
};

// Trims the text, checks that it looks like a key (printable ASCII without
// quotes or backslashes) and stores it for the provider.
std::expected<void, KeyInputError> store_api_key(Provider provider, std::string_view text,
                                                 const AuthServices& services = {});

// Runs set-key or remove-key for the active provider of the entries (the
// settings error was reported before). Returns the exit status: 0, 2 or 130.
int run_auth_command(AuthCommand command, const std::vector<SettingEntry>& entries,
                     const AuthServices& services = {});
