// libsecret, the Secret Service's client library, loaded the first time a key
// is looked up, as libcurl is: commands that need no key load neither it nor
// GLib. Every function the store calls is resolved up front, so a library
// that lacks one is found out before anything is asked of the service.
#pragma once

#include <libsecret/secret.h>

#include <expected>
#include <string>

// The functions of libsecret and of the GLib libraries it brings, by their own
// names and signatures.
struct Libsecret {
  decltype(&::g_error_free) g_error_free;
  decltype(&::g_object_unref) g_object_unref;
  decltype(&::g_list_prepend) g_list_prepend;
  decltype(&::g_list_free) g_list_free;
  decltype(&::g_hash_table_new) g_hash_table_new;
  decltype(&::g_hash_table_insert) g_hash_table_insert;
  decltype(&::g_hash_table_unref) g_hash_table_unref;
  decltype(&::g_str_hash) g_str_hash;
  decltype(&::g_str_equal) g_str_equal;
  decltype(&::g_variant_unref) g_variant_unref;
  decltype(&::g_io_error_quark) g_io_error_quark;
  decltype(&::g_dbus_error_quark) g_dbus_error_quark;
  decltype(&::g_cancellable_new) g_cancellable_new;
  decltype(&::g_cancellable_cancel) g_cancellable_cancel;
  decltype(&::g_bus_get_sync) g_bus_get_sync;
  decltype(&::g_dbus_connection_call_sync) g_dbus_connection_call_sync;
  decltype(&::secret_error_get_quark) secret_error_get_quark;
  decltype(&::secret_service_get_sync) secret_service_get_sync;
  decltype(&::secret_service_search_sync) secret_service_search_sync;
  decltype(&::secret_service_unlock_sync) secret_service_unlock_sync;
  decltype(&::secret_service_store_sync) secret_service_store_sync;
  decltype(&::secret_item_get_locked) secret_item_get_locked;
  decltype(&::secret_item_get_modified) secret_item_get_modified;
  decltype(&::secret_item_get_secret) secret_item_get_secret;
  decltype(&::secret_item_set_secret_sync) secret_item_set_secret_sync;
  decltype(&::secret_item_delete_sync) secret_item_delete_sync;
  decltype(&::secret_value_new) secret_value_new;
  decltype(&::secret_value_get) secret_value_get;
  decltype(&::secret_value_unref) secret_value_unref;
};

// The loaded library, or why it cannot be used ("libsecret-1.so.0 could not
// be loaded", "libsecret-1.so.0 has no function {}"). Loaded once per process.
std::expected<const Libsecret*, std::string> libsecret_library();
