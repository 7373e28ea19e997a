// libcurl is loaded on first use. Whether it could be, for the checks that
// need it, and a way past it to the TLS library it was built with, for the
// few settings libcurl hands over as that library's own objects (its SSL
// context).
#pragma once

// libcurl loaded but unable to make a URL handle: its failure, not the address's.
inline constexpr const char* kNoUrlHandle = "libcurl cannot make a URL handle";

// "libcurl could not be loaded" when it cannot be, else nullptr.
const char* curl_library_problem();

// The function or object `name` of libcurl's TLS library, or nullptr when
// there is none of that name (another TLS library, or libcurl not loadable).
void* curl_tls_symbol(const char* name);
