// Which store this system's keychain is. Kept apart so that a build of the
// program for tests can put the keychain tool's store in its place.
#include "auth/keychain.h"

#if !defined(__APPLE__)
#include "auth/secret_service.h"
#endif

std::expected<std::shared_ptr<Credential>, std::string> keychain_entry(Provider provider) {
#if defined(__APPLE__)
  return security_entry(provider);
#else
  return secret_service_entry(provider);
#endif
}
