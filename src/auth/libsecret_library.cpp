/*
 * Loads libsecret once per process and fills a Libsecret table with every function the store
 * calls; libsecret_library hands out that table or the text of the first failure. load opens the
 * library, then resolves each name in turn, remembering the first name that could not be found.
 */
#include "auth/libsecret_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";

// dlsym on the library's handle searches the libraries it depends on as
// well, which is where the GLib functions come from.
template <class F>
bool resolve(void* handle, F& slot, const char* name, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  // Only the first unresolved name is kept, but resolution goes on, so every slot is still tried.
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

std::expected<Libsecret, std::string> load() {
  // Loaded privately and never closed: GLib's type system cannot be unloaded.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(fmt::format("{} could not be loaded", kLibrary));
  Libsecret lib{};
  std::string missing;
// #name turns the member's name into the symbol looked up, so each member must bear its symbol's
// exact name.
#define TOLVANE_RESOLVE(name) resolve(handle, lib.name, #name, missing)
  TOLVANE_RESOLVE(g_error_free);
  TOLVANE_RESOLVE(g_object_unref);
  TOLVANE_RESOLVE(g_list_prepend);
  TOLVANE_RESOLVE(g_list_free);
  TOLVANE_RESOLVE(g_hash_table_new);
  TOLVANE_RESOLVE(g_hash_table_insert);
  TOLVANE_RESOLVE(g_hash_table_unref);
  TOLVANE_RESOLVE(g_str_hash);
  TOLVANE_RESOLVE(g_str_equal);
  TOLVANE_RESOLVE(g_variant_unref);
  TOLVANE_RESOLVE(g_io_error_quark);
  TOLVANE_RESOLVE(g_dbus_error_quark);
  TOLVANE_RESOLVE(g_cancellable_new);
  TOLVANE_RESOLVE(g_cancellable_cancel);
  TOLVANE_RESOLVE(g_bus_get_sync);
  TOLVANE_RESOLVE(g_dbus_connection_call_sync);
  TOLVANE_RESOLVE(secret_error_get_quark);
  TOLVANE_RESOLVE(secret_service_get_sync);
  TOLVANE_RESOLVE(secret_service_search_sync);
  TOLVANE_RESOLVE(secret_service_unlock_sync);
  TOLVANE_RESOLVE(secret_service_store_sync);
  TOLVANE_RESOLVE(secret_item_get_locked);
  TOLVANE_RESOLVE(secret_item_get_modified);
  TOLVANE_RESOLVE(secret_item_get_secret);
  TOLVANE_RESOLVE(secret_item_set_secret_sync);
  TOLVANE_RESOLVE(secret_item_delete_sync);
  TOLVANE_RESOLVE(secret_value_new);
  TOLVANE_RESOLVE(secret_value_get);
  TOLVANE_RESOLVE(secret_value_unref);
#undef TOLVANE_RESOLVE
  // If both g_list_prepend and g_str_hash were absent, the text names g_list_prepend, the first
  // one tried.
  if (!missing.empty()) return std::unexpected(fmt::format("{} has no function {}", kLibrary, missing));
  return lib;
}

}  // namespace

std::expected<const Libsecret*, std::string> libsecret_library() {
  // A function-local static is initialised once, even under concurrent calls; a failed load is
  // kept too, so later calls return the same error without calling dlopen again.
  static const std::expected<Libsecret, std::string> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  // The pointer is into the static and stays valid for the rest of the process.
  return &*loaded;
}
