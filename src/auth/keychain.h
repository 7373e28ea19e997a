// API keys live in the user's keychain, one item of service "tolvane" per
// provider: on macOS a generic password reached by running the system's
// keychain tool by its absolute path (the key travels only through the tool's
// standard streams, never among its arguments); elsewhere the Secret Service.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "provider.h"
#include "run_error.h"

inline constexpr std::string_view kSecurityTool = "/usr/bin/security";

// One provider's keychain item, whichever store holds it.
class Credential {
 public:
  virtual ~Credential() = default;
  virtual std::expected<std::string, StoreError> get_password() const = 0;
  // Stores the password, replacing an existing one.
  virtual std::expected<void, StoreError> set_password(std::string_view password) const = 0;
  virtual std::expected<void, StoreError> delete_credential() const = 0;
};

// One keychain item, and the tool that reaches it.
struct KeychainCredential : Credential {
  KeychainCredential(std::string service_name, std::string account_name, std::string tool_path)
      : service(std::move(service_name)), account(std::move(account_name)), tool(std::move(tool_path)) {}

  std::string service;
  std::string account;
  std::string tool;  // absolute path of the keychain tool

  // The password, one trailing line feed of the tool's output dropped.
  std::expected<std::string, StoreError> get_password() const override;
  std::expected<void, StoreError> set_password(std::string_view password) const override;
  std::expected<void, StoreError> delete_credential() const override;
};

// The store over one keychain tool; it holds nothing but the tool's path.
class KeychainStore {
 public:
  explicit KeychainStore(std::string tool = std::string(kSecurityTool)) : tool_(std::move(tool)) {}
  const std::string& tool() const { return tool_; }
  std::shared_ptr<KeychainCredential> build(std::string service, std::string account) const;

 private:
  std::string tool_;
};

// The keychain item of `provider` in this system's store: the keychain tool's
// on macOS, the Secret Service elsewhere. The error is the failure's text.
std::expected<std::shared_ptr<Credential>, std::string> keychain_entry(Provider provider);

// The keychain tool's item of `provider`. The process's store is installed at
// the first call, when the tool exists; the error is the failure's text.
std::expected<std::shared_ptr<Credential>, std::string> security_entry(Provider provider);

// How a caller reaches a provider's keychain item: keychain_entry in the
// program, an item over the stand-in tool in tests.
using KeychainEntryCall = std::function<std::expected<std::shared_ptr<Credential>, std::string>(Provider)>;

// Runs a read or delete command ("-s" service, "-a" account, then `extra`)
// and returns the tool's standard output.
std::expected<std::string, StoreError> run_security(const KeychainCredential& credential, std::string_view command,
                                                    std::optional<std::string_view> extra);

// Stores `secret` through the tool's interactive mode ("-i" and a command on
// its standard input).
std::expected<void, StoreError> store_secret(const KeychainCredential& credential, std::string_view secret);

// The failure of a tool that wrote `error_output` on standard error: its text,
// decoded and trimmed, behind the tool's path.
StoreError security_failure(std::string_view tool, std::string_view error_output);
