// A Secret Service of the test's own: a private session bus (dbus-daemon with
// no service activation, so nothing else can be started on it) and a real
// gnome-keyring-daemon on it, both in the foreground in process groups of
// their own, with home, data and runtime folders in a temporary directory.
// Nothing here touches a bus or keyring that the machine already has.
#pragma once

#include <sys/types.h>

#include <map>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

// One item as secret-tool lists it (the schema it shows is left out: the
// daemon does not always report it).
struct KeyringItem {
  std::string label;
  std::string secret;
  bool operator==(const KeyringItem&) const = default;
};
std::ostream& operator<<(std::ostream& out, const KeyringItem& item);

class PrivateKeyring {
 public:
  // Starts the bus; the keyring daemon only when asked (start_daemon).
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // Starts gnome-keyring-daemon and waits until it serves the bus. With
  // `unlocked`, it is given the login password, which creates or unlocks the
  // login keyring; without, the login keyring it made before stays locked.
  void start_daemon(bool unlocked);
  void stop_daemon();
  pid_t daemon_pid() const { return daemon_; }

  // The variables that lead a program to this bus and these folders.
  std::map<std::string, std::string> env() const;
  const std::string& bus_address() const { return address_; }
  const std::string& runtime_dir() const { return runtime_; }
  const TempDir& dir() const { return dir_; }

  // Stores an item as another client does (secret-tool, its own schema), with
  // `more_attributes` (names and values) beside service and account. The
  // daemon replaces an item whose attributes the new one's all match.
  void store_as_other_client(const std::string& label, const std::string& account, const std::string& secret,
                             const std::vector<std::string>& more_attributes = {}) const;
  // The items with service tolvane and `account`, sorted by label.
  std::vector<KeyringItem> items(const std::string& account) const;

 private:
  ProcessResult secret_tool(const std::vector<std::string>& args, std::optional<std::string> input) const;
  bool secrets_name_owned() const;

  TempDir dir_;
  std::string runtime_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t daemon_ = -1;
};
