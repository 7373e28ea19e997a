// A libsecret-1.so.0 that has every function the program takes from
// libsecret and GLib but one, the last it looks for. Loaded in place of the
// real one (LD_LIBRARY_PATH), it must leave the keychain unavailable with
// one line; none of these stand-ins may ever be called.
#include <cstdlib>

#define TOLVANE_STAND_IN(name) \
  extern "C" void name() { std::abort(); }

TOLVANE_STAND_IN(g_error_free)
TOLVANE_STAND_IN(g_object_unref)
TOLVANE_STAND_IN(g_list_prepend)
TOLVANE_STAND_IN(g_list_free)
TOLVANE_STAND_IN(g_hash_table_new)
TOLVANE_STAND_IN(g_hash_table_insert)
TOLVANE_STAND_IN(g_hash_table_unref)
TOLVANE_STAND_IN(g_str_hash)
TOLVANE_STAND_IN(g_str_equal)
TOLVANE_STAND_IN(g_variant_unref)
TOLVANE_STAND_IN(g_io_error_quark)
TOLVANE_STAND_IN(g_dbus_error_quark)
TOLVANE_STAND_IN(g_cancellable_new)
TOLVANE_STAND_IN(g_cancellable_cancel)
TOLVANE_STAND_IN(g_bus_get_sync)
TOLVANE_STAND_IN(g_dbus_connection_call_sync)
TOLVANE_STAND_IN(secret_error_get_quark)
TOLVANE_STAND_IN(secret_service_get_sync)
TOLVANE_STAND_IN(secret_service_search_sync)
TOLVANE_STAND_IN(secret_service_unlock_sync)
TOLVANE_STAND_IN(secret_service_store_sync)
TOLVANE_STAND_IN(secret_item_get_locked)
TOLVANE_STAND_IN(secret_item_get_modified)
TOLVANE_STAND_IN(secret_item_get_secret)
TOLVANE_STAND_IN(secret_item_set_secret_sync)
TOLVANE_STAND_IN(secret_item_delete_sync)
TOLVANE_STAND_IN(secret_value_new)
TOLVANE_STAND_IN(secret_value_get)
// secret_value_unref is the one left out.
