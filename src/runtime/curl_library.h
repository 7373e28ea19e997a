// Reaching past libcurl to the TLS library it was built with, for the few
// settings libcurl hands over as that library's own objects (its SSL context).
#pragma once

// The function or object `name` of libcurl's TLS library, or nullptr when
// there is none of that name (another TLS library, or libcurl not loadable).
void* curl_tls_symbol(const char* name);
