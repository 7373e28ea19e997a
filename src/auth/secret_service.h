// API keys in the Secret Service on the session bus (GNOME Keyring, KWallet,
// KeePassXC), reached through libsecret loaded at first use. Each key is a
// generic secret with the attributes service and account, found by those two
// whoever stored it; the key travels only through the library.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/keychain.h"
#include "provider.h"
#include "run_error.h"

// One provider's key: every item whose attributes are `service` and `account`.
class SecretServiceCredential : public Credential {
 public:
  SecretServiceCredential(std::string service, std::string account, std::string label)
      : service_(std::move(service)), account_(std::move(account)), label_(std::move(label)) {}

  // The newest matching item's secret, byte for byte; a locked one is
  // unlocked first (a desktop asks the person), and one that stays locked is
  // reported as locked, never as missing.
  std::expected<std::string, StoreError> get_password() const override;
  // Replaces the secret of what a lookup finds and removes the other matching
  // items; with none, stores a new item under the label in the default collection.
  std::expected<void, StoreError> set_password(std::string_view password) const override;
  // Removes every matching item; StoreError::Missing when there is none.
  std::expected<void, StoreError> delete_credential() const override;

 private:
  std::string service_;
  std::string account_;
  std::string label_;
};

// The Secret Service item of `provider`, or why the store cannot serve here
// (libsecret missing or lacking a function) as the failure's text.
std::expected<std::shared_ptr<Credential>, std::string> secret_service_entry(Provider provider);
