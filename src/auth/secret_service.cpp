#include "auth/secret_service.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/libsecret_library.h"
#include "text.h"
#include "unicode.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the service may take: a ping that gets no answer within
// kAnswerWithin ends the operation (a stopped daemon), connecting to the bus
// may take kConnectWithin, and all the work outside an unlock prompt
// kWorkWithin. A prompt waits for the person as long as the service answers.
constexpr auto kPingEvery = std::chrono::seconds(1);
constexpr int kAnswerWithinMs = 5000;
constexpr auto kConnectWithin = std::chrono::seconds(5);
constexpr auto kWorkWithin = std::chrono::seconds(20);

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kDefaultCollection = "default";
constexpr const char* kContentType = "text/plain";

constexpr std::string_view kNoBus = "no session bus";
constexpr std::string_view kNoService = "no Secret Service on the session bus";
constexpr std::string_view kLocked = "the Secret Service keyring is locked";
constexpr std::string_view kServiceSilent = "the Secret Service did not answer";
constexpr std::string_view kBusSilent = "the session bus did not answer";
constexpr std::string_view kNoSecret = "the Secret Service sent no secret";
constexpr std::string_view kNoReason = "the Secret Service failed without saying why";

StoreError access(std::string_view message) { return StoreError{StoreError::Access{std::string(message)}}; }

// Items are found by their two attributes whatever schema stored them; the
// schema's name only marks the items this program makes.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "tolvane.ApiKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A session bus that GLib would reach without starting one: the named
// address, else the per-user bus socket. With neither, GLib would try to
// start an X11 bus (dbus-launch), which a server over ssh must not do.
bool session_bus_named() {
  // GLib takes a variable that is set, even empty, before the socket.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return *address != '\0';
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat status;
  return ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// A service's message on one line: invalid UTF-8 and line ends would break
// the one line every failure is.
std::string one_line(const char* message) {
  std::string text = decode_utf8_lossy(message == nullptr ? "" : message);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return std::string(trim_white_space(text));
}

// Watches one operation and cancels its calls when the service stops
// answering pings, when the bus takes too long to connect, or when the work
// outside an unlock prompt takes too long.
class Watchdog {
 public:
  explicit Watchdog(const Libsecret& lib)
      : lib_(lib), cancellable_(lib.g_cancellable_new()), ping_cancellable_(lib.g_cancellable_new()) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    lib_.g_cancellable_cancel(ping_cancellable_);
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) lib_.g_object_unref(connection_);
    lib_.g_object_unref(ping_cancellable_);
    lib_.g_object_unref(cancellable_);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  std::expected<void, StoreError> start() {
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
      return std::unexpected(StoreError{StoreError::System{IoError::from_errno(error.code().value())}});
    }
    return {};
  }
  GCancellable* cancellable() const { return cancellable_; }
  // Takes the connection over; from now on the service is pinged.
  void connected(GDBusConnection* connection) {
    std::lock_guard lock(mutex_);
    connection_ = connection;
  }
  // Why the operation was given up, if it was.
  std::optional<std::string_view> gave_up() const {
    std::lock_guard lock(mutex_);
    return gave_up_;
  }

  // While one lives, a person may be typing into an unlock prompt.
  class Prompt {
   public:
    explicit Prompt(Watchdog& watchdog) : watchdog_(watchdog) {
      std::lock_guard lock(watchdog_.mutex_);
      watchdog_.prompt_since_ = Clock::now();
    }
    ~Prompt() {
      std::lock_guard lock(watchdog_.mutex_);
      watchdog_.prompting_ += Clock::now() - *watchdog_.prompt_since_;
      watchdog_.prompt_since_.reset();
    }
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

   private:
    Watchdog& watchdog_;
  };

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    const auto start = Clock::now();
    while (!done_) {
      wake_.wait_for(lock, kPingEvery);
      if (done_) break;
      const auto now = Clock::now();
      const auto prompting = prompting_ + (prompt_since_ ? now - *prompt_since_ : Clock::duration{});
      if (connection_ == nullptr && now - start > kConnectWithin) return give_up(kBusSilent);
      if (connection_ != nullptr && now - start - prompting > kWorkWithin) return give_up(kServiceSilent);
      if (connection_ == nullptr) continue;
      GDBusConnection* connection = connection_;
      lock.unlock();
      const bool answered = ping(connection);
      lock.lock();
      if (!answered && !done_) return give_up(kServiceSilent);
    }
  }
  // Whether the service answered a ping in time. Only silence counts: a
  // service not yet started by the bus, or gone, is for the operation's own
  // calls to report.
  bool ping(GDBusConnection* connection) {
    GError* error = nullptr;
    GVariant* reply = lib_.g_dbus_connection_call_sync(connection, kServiceName, kServicePath, "org.freedesktop.DBus.Peer",
                                                       "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                       kAnswerWithinMs, ping_cancellable_, &error);
    if (reply != nullptr) lib_.g_variant_unref(reply);
    if (error == nullptr) return true;
    const bool silent = error->domain == lib_.g_io_error_quark() && error->code == G_IO_ERROR_TIMED_OUT;
    lib_.g_error_free(error);
    return !silent;
  }
  void give_up(std::string_view why) {
    gave_up_ = why;
    lib_.g_cancellable_cancel(cancellable_);
  }

  const Libsecret& lib_;
  GCancellable* const cancellable_;
  GCancellable* const ping_cancellable_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
  bool done_ = false;
  GDBusConnection* connection_ = nullptr;
  std::optional<std::string_view> gave_up_;
  Clock::duration prompting_{};
  std::optional<Clock::time_point> prompt_since_;
};

// A reference to a GObject, dropped with it.
class ObjectRef {
 public:
  ObjectRef(const Libsecret& lib, void* object) : lib_(&lib), object_(object) {}
  ObjectRef(ObjectRef&& other) noexcept : lib_(other.lib_), object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(lib_, other.lib_);
    return *this;
  }
  ~ObjectRef() {
    if (object_ != nullptr) lib_->g_object_unref(object_);
  }
  template <class T>
  T* as() const {
    return static_cast<T*>(object_);
  }

 private:
  const Libsecret* lib_;
  void* object_;
};

// The matching items of one search, split by lock state.
struct Matches {
  std::vector<ObjectRef> unlocked;
  std::vector<ObjectRef> locked;
  bool empty() const { return unlocked.empty() && locked.empty(); }
};

// One operation on the service: connected once, every call under the watchdog.
class Operation {
 public:
  Operation(const Libsecret& lib, std::string_view service, std::string_view account)
      : lib_(lib), watchdog_(lib), service_(std::string(service)), account_(std::string(account)) {}
  ~Operation() {
    if (service_proxy_ != nullptr) lib_.g_object_unref(service_proxy_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  std::expected<void, StoreError> connect() {
    if (!session_bus_named()) return std::unexpected(access(kNoBus));
    if (auto started = watchdog_.start(); !started) return started;
    GError* error = nullptr;
    GDBusConnection* bus = lib_.g_bus_get_sync(G_BUS_TYPE_SESSION, watchdog_.cancellable(), &error);
    if (bus == nullptr) {
      if (auto why = watchdog_.gave_up()) return std::unexpected(discard(error, *why));
      return std::unexpected(discard(error, fmt::format("cannot connect to the session bus: {}", message(error))));
    }
    watchdog_.connected(bus);
    service_proxy_ = lib_.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, watchdog_.cancellable(), &error);
    if (service_proxy_ == nullptr) return std::unexpected(failure(error));
    return {};
  }

  // Every matching item, locked ones too (a plain lookup skips those), with
  // the secrets of the unlocked ones.
  std::expected<Matches, StoreError> search() {
    GHashTable* attributes = item_attributes();
    GError* error = nullptr;
    GList* items = lib_.secret_service_search_sync(
        service_proxy_, api_key_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), watchdog_.cancellable(), &error);
    lib_.g_hash_table_unref(attributes);
    Matches matches;
    for (GList* node = items; node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      auto& side = lib_.secret_item_get_locked(item) ? matches.locked : matches.unlocked;
      side.emplace_back(lib_, item);
    }
    lib_.g_list_free(items);
    if (error != nullptr) return std::unexpected(failure(error));
    return matches;
  }

  // Unlocks the locked matches (a desktop asks the person) and searches
  // again; what then stays locked is left for the caller to judge.
  std::expected<Matches, StoreError> unlock(Matches matches) {
    if (matches.locked.empty()) return matches;
    GList* list = nullptr;
    for (auto& item : matches.locked) list = lib_.g_list_prepend(list, item.as<void>());
    GList* unlocked = nullptr;
    GError* error = nullptr;
    {
      Watchdog::Prompt prompt(watchdog_);
      lib_.secret_service_unlock_sync(service_proxy_, list, watchdog_.cancellable(), &unlocked, &error);
    }
    lib_.g_list_free(list);
    for (GList* node = unlocked; node != nullptr; node = node->next) lib_.g_object_unref(node->data);
    lib_.g_list_free(unlocked);
    if (error != nullptr) return std::unexpected(failure(error));
    return search();
  }

  // Stores a new item in the default collection.
  std::expected<void, StoreError> store(std::string_view label, SecretValue* value) {
    GHashTable* attributes = item_attributes();
    const std::string label_text(label);
    GError* error = nullptr;
    gboolean stored;
    {
      // A locked collection is unlocked first, at a prompt.
      Watchdog::Prompt prompt(watchdog_);
      stored = lib_.secret_service_store_sync(service_proxy_, api_key_schema(), attributes, kDefaultCollection,
                                              label_text.c_str(), value, watchdog_.cancellable(), &error);
    }
    lib_.g_hash_table_unref(attributes);
    if (stored) return {};
    // A dismissed prompt fails without an error.
    if (error == nullptr) return std::unexpected(access(kLocked));
    return std::unexpected(failure(error));
  }

  std::expected<void, StoreError> set_secret(const ObjectRef& item, SecretValue* value) {
    GError* error = nullptr;
    if (lib_.secret_item_set_secret_sync(item.as<SecretItem>(), value, watchdog_.cancellable(), &error)) return {};
    return std::unexpected(failure(error));
  }

  std::expected<void, StoreError> remove(const ObjectRef& item) {
    GError* error = nullptr;
    if (lib_.secret_item_delete_sync(item.as<SecretItem>(), watchdog_.cancellable(), &error)) return {};
    return std::unexpected(failure(error));
  }

  const Libsecret& lib() const { return lib_; }

 private:
  // The two attributes every matching item has; the table borrows the texts.
  GHashTable* item_attributes() {
    GHashTable* attributes = lib_.g_hash_table_new(lib_.g_str_hash, lib_.g_str_equal);
    lib_.g_hash_table_insert(attributes, const_cast<char*>("service"), service_.data());
    lib_.g_hash_table_insert(attributes, const_cast<char*>("account"), account_.data());
    return attributes;
  }

  std::string message(const GError* error) const { return one_line(error == nullptr ? nullptr : error->message); }

  StoreError discard(GError* error, std::string_view text) const {
    if (error != nullptr) lib_.g_error_free(error);
    return access(text);
  }

  // What a failed call means to the user.
  StoreError failure(GError* error) const {
    if (auto why = watchdog_.gave_up()) return discard(error, *why);
    if (error == nullptr) return access(kNoReason);
    const bool dbus = error->domain == lib_.g_dbus_error_quark();
    if (dbus && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      return discard(error, kNoService);
    }
    if ((dbus && (error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
                  error->code == G_DBUS_ERROR_TIMED_OUT)) ||
        (error->domain == lib_.g_io_error_quark() && error->code == G_IO_ERROR_TIMED_OUT)) {
      return discard(error, kServiceSilent);
    }
    if (error->domain == lib_.secret_error_get_quark() && error->code == SECRET_ERROR_IS_LOCKED) {
      return discard(error, kLocked);
    }
    return discard(error, fmt::format("the Secret Service failed: {}", message(error)));
  }

  const Libsecret& lib_;
  Watchdog watchdog_;
  std::string service_;
  std::string account_;
  SecretService* service_proxy_ = nullptr;
};

// The item a lookup finds: the one changed last.
const ObjectRef& newest(const Libsecret& lib, const std::vector<ObjectRef>& items) {
  const ObjectRef* best = &items.front();
  for (const auto& item : items) {
    if (lib.secret_item_get_modified(item.as<SecretItem>()) > lib.secret_item_get_modified(best->as<SecretItem>())) {
      best = &item;
    }
  }
  return *best;
}

// A secret value for the library, dropped with it.
class Value {
 public:
  Value(const Libsecret& lib, SecretValue* value) : lib_(lib), value_(value) {}
  ~Value() {
    if (value_ != nullptr) lib_.secret_value_unref(value_);
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  SecretValue* get() const { return value_; }

 private:
  const Libsecret& lib_;
  SecretValue* value_;
};

std::expected<const Libsecret*, StoreError> library() {
  auto lib = libsecret_library();
  if (!lib) return std::unexpected(access(lib.error()));
  return *lib;
}

// One operation on the items of `service` and `account`, connected.
std::expected<std::unique_ptr<Operation>, StoreError> connect(std::string_view service, std::string_view account) {
  auto lib = library();
  if (!lib) return std::unexpected(lib.error());
  auto operation = std::make_unique<Operation>(**lib, service, account);
  if (auto connected = operation->connect(); !connected) return std::unexpected(connected.error());
  return operation;
}

// Every matching item, the locked ones unlocked: where replacing and removing
// start. One that stays locked fails the operation, since a key behind a lock
// may well be there.
std::expected<Matches, StoreError> all_unlocked(Operation& operation) {
  auto matches = operation.search();
  if (matches) matches = operation.unlock(std::move(*matches));
  if (!matches) return std::unexpected(matches.error());
  if (!matches->locked.empty()) return std::unexpected(access(kLocked));
  return matches;
}

}  // namespace

std::expected<std::string, StoreError> SecretServiceCredential::get_password() const {
  auto operation = connect(service_, account_);
  if (!operation) return std::unexpected(operation.error());
  const Libsecret& lib = (*operation)->lib();
  auto matches = (*operation)->search();
  if (!matches) return std::unexpected(matches.error());
  if (matches->empty()) return std::unexpected(StoreError{StoreError::Missing{}});
  // Another unlocked item is as good as the locked ones: no prompt for it.
  if (matches->unlocked.empty()) matches = (*operation)->unlock(std::move(*matches));
  if (!matches) return std::unexpected(matches.error());
  if (matches->unlocked.empty()) {
    if (matches->locked.empty()) return std::unexpected(StoreError{StoreError::Missing{}});
    return std::unexpected(access(kLocked));
  }
  const ObjectRef& item = newest(lib, matches->unlocked);
  Value value(lib, lib.secret_item_get_secret(item.as<SecretItem>()));
  if (value.get() == nullptr) return std::unexpected(access(kNoSecret));
  gsize length = 0;
  const char* bytes = lib.secret_value_get(value.get(), &length);
  std::string password(bytes, length);
  if (!scan_utf8(password).valid) return std::unexpected(StoreError{StoreError::NotText{std::move(password)}});
  return password;
}

std::expected<void, StoreError> SecretServiceCredential::set_password(std::string_view password) const {
  auto operation = connect(service_, account_);
  if (!operation) return std::unexpected(operation.error());
  const Libsecret& lib = (*operation)->lib();
  auto matches = all_unlocked(**operation);
  if (!matches) return std::unexpected(matches.error());
  Value value(lib, lib.secret_value_new(password.data(), static_cast<gssize>(password.size()), kContentType));
  if (matches->unlocked.empty()) return (*operation)->store(label_, value.get());
  const ObjectRef& kept = newest(lib, matches->unlocked);
  if (auto set = (*operation)->set_secret(kept, value.get()); !set) return set;
  // One item is left, so that every reader finds this key.
  for (const auto& item : matches->unlocked) {
    if (&item == &kept) continue;
    if (auto removed = (*operation)->remove(item); !removed) return removed;
  }
  return {};
}

std::expected<void, StoreError> SecretServiceCredential::delete_credential() const {
  auto operation = connect(service_, account_);
  if (!operation) return std::unexpected(operation.error());
  auto matches = all_unlocked(**operation);
  if (!matches) return std::unexpected(matches.error());
  if (matches->unlocked.empty()) return std::unexpected(StoreError{StoreError::Missing{}});
  for (const auto& item : matches->unlocked) {
    if (auto removed = (*operation)->remove(item); !removed) return removed;
  }
  return {};
}

std::expected<std::shared_ptr<Credential>, std::string> secret_service_entry(Provider provider) {
  if (auto lib = library(); !lib) return std::unexpected(keychain_error_text(lib.error()));
  return std::make_shared<SecretServiceCredential>(
      "tolvane", std::string(provider_keychain_account(provider)),
      fmt::format("tolvane {} API key", provider_display_name(provider)));
}
