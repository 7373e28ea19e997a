/*
 * Runs the auth command for the active provider: set_key reads one key line, remove_key deletes
 * the stored one, and store_api_key is the shared check-and-store step. set_key sets up an
 * EchoGuard first, writes a prompt only when the guard's state yields one, waits for a line, and
 * releases the guard before any message so the terminal is back in order. Every failure goes
 * through report_error as exit status 2, an interruption gives 130, and success or an already
 * missing key gives 0.
 */
#include "auth/command.h"

#include <unistd.h>

#include <fmt/format.h>

#include "messages.h"
#include "unicode.h"

namespace {

// The keychain tool takes the key as one double-quoted word of a command
// line without escapes, so only characters that cannot end it are allowed.
bool looks_like_key(std::string_view key) {
  // Bytes are compared unsigned, so every byte of a multi-byte UTF-8 character is above 0x7E and
  // rejected. For example, "sk 1" fails on the space (0x20).
  for (char c : key) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E || c == '"' || c == '\'' || c == '\\') return false;
  }
  return true;
}

int report_error(std::string_view text) {
  print_error(text);
  return 2;
}

int remove_key(Provider provider, const AuthServices& services) {
  auto entry = services.keychain_entry(provider);
  if (!entry) return report_error(fmt_keychain_hint(entry.error(), provider));
  // A Missing error from delete_credential is not treated as a failure, so removing the key twice
  // still exits 0.
  auto deleted = (*entry)->delete_credential();
  if (deleted) {
    print_message(fmt::format("{} API key removed", provider_display_name(provider)));
    return 0;
  }
  if (std::holds_alternative<StoreError::Missing>(deleted.error().value)) {
    print_message(fmt::format("no {} API key stored", provider_display_name(provider)));
    return 0;
  }
  return report_error(fmt_keychain_hint(keychain_error_text(deleted.error()), provider));
}

int set_key(Provider provider, const AuthServices& services) {
  EchoGuard guard = EchoGuard::set_up(services.set_terminal_attributes);
  // The terminal comes back before the message, without a line end.
  auto read_failure = [&guard](const IoError& error) {
    guard.restore();
    return report_error(fmt::format("cannot read the key: {}", io_error_text(error)));
  };
  if (auto prompt = key_prompt(provider, guard.state())) {
    if (auto written = write_whole(STDERR_FILENO, *prompt); !written) return read_failure(written.error());
  }
  auto waited = wait_for_key_line(guard);
  if (!waited) return read_failure(waited.error());
  // A wait that ends without a Line means the input was interrupted.
  const auto* line = std::get_if<KeyWait::Line>(&waited->value);
  // The release is told whether the input was interrupted, and it happens before any message is
  // printed.
  if (auto released = guard.release(line == nullptr); !released) return read_failure(released.error());
  if (line == nullptr) {
    print_message("interrupted");
    return 130;
  }
  auto stored = store_api_key(provider, line->text, services);
  if (!stored) return report_error(key_input_error_text(stored.error()));
  print_message(fmt::format("{} API key stored in the keychain", provider_display_name(provider)));
  return 0;
}

}  // namespace

std::expected<void, KeyInputError> store_api_key(Provider provider, std::string_view text,
                                                 const AuthServices& services) {
  // Trimming comes first so that "  sk-1\r\n" is stored as "sk-1". The empty check runs before the
  // shape check, so white space alone reports "no API key given".
  const std::string_view key = trim_white_space(text);
  if (key.empty()) return std::unexpected(KeyInputError{KeyInputError::Empty{}});
  if (!looks_like_key(key)) return std::unexpected(KeyInputError{KeyInputError::NotAKey{}});
  auto entry = services.keychain_entry(provider);
  // The provider is kept in the error so that its text can name the provider's key variable.
  if (!entry) return std::unexpected(KeyInputError{KeyInputError::Keychain{entry.error(), provider}});
  if (auto stored = (*entry)->set_password(key); !stored) {
    return std::unexpected(KeyInputError{KeyInputError::Keychain{keychain_error_text(stored.error()), provider}});
  }
  return {};
}

int run_auth_command(AuthCommand command, const std::vector<SettingEntry>& entries, const AuthServices& services) {
  // Empty entries give the default provider.
  const Provider provider = active_provider(entries);
  return command == AuthCommand::SetKey ? set_key(provider, services) : remove_key(provider, services);
}
