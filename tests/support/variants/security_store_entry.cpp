// The keychain tool's store as this system's keychain, as on macOS: linked
// before the program's library, it takes the place of its default store, so
// that the tool's tests run the program over the stand-in tool here too.
#include "auth/keychain.h"

std::expected<std::shared_ptr<Credential>, std::string> keychain_entry(Provider provider) {
  return security_entry(provider);
}
