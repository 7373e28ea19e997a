// libcurl, loaded when the program first talks to it rather than when the
// process starts. Linking it directly drags in some thirty libraries (TLS,
// Kerberos, LDAP, ...) whose loading and start-up cost more than everything
// else a `--help` or a refused option does; only runs need them.
//
// Each function below has libcurl's own name and signature and forwards to
// the library's definition, found with dlsym. When the library cannot be
// loaded, every call fails the way libcurl reports failure (an error code or a
// null handle), so callers report it through their usual paths.
#include "runtime/curl_library.h"

#include <dlfcn.h>

#if defined(__APPLE__)  // there libcurl lives in the shared cache and loads at once

void* curl_tls_symbol(const char* name) { return ::dlsym(RTLD_DEFAULT, name); }

const char* curl_library_problem() { return nullptr; }

#else

#define CURL_DISABLE_TYPECHECK  // the type-checking macros would rename our definitions
#include <curl/curl.h>

#include <cstdarg>

namespace {

constexpr const char* kNotLoaded = "libcurl could not be loaded";

void* library() {
  static void* const handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// The library's definition of `name`, or nullptr.
template <class F>
F* symbol(const char* name) {
  void* lib = library();
  return lib == nullptr ? nullptr : reinterpret_cast<F*>(::dlsym(lib, name));
}

#define TOLVANE_CURL(name) static auto* const real = symbol<decltype(::name)>(#name)

// Options carry one argument whose type the option's number range tells.
constexpr long kObjectPoint = 10000;
constexpr long kFunctionPoint = 20000;
constexpr long kOffT = 30000;
constexpr long kBlob = 40000;

// Passes the one argument of an option on with the type its number names.
template <class Result, class Handle, class Option>
Result forward_option(Result (*real)(Handle, Option, ...), Handle handle, Option option, va_list args) {
  const long number = static_cast<long>(option);
  if (number < kObjectPoint) return real(handle, option, va_arg(args, long));
  if (number < kFunctionPoint || number >= kBlob) return real(handle, option, va_arg(args, void*));
  if (number < kOffT) return real(handle, option, va_arg(args, void (*)()));
  return real(handle, option, va_arg(args, curl_off_t));
}

}  // namespace

// The library is loaded privately, so its TLS library is only found through
// it: dlsym on its handle searches the libraries it depends on as well.
void* curl_tls_symbol(const char* name) {
  void* lib = library();
  return lib == nullptr ? nullptr : ::dlsym(lib, name);
}

const char* curl_library_problem() { return library() == nullptr ? kNotLoaded : nullptr; }

extern "C" {

CURLcode curl_global_init(long flags) {
  TOLVANE_CURL(curl_global_init);
  return real ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  TOLVANE_CURL(curl_easy_init);
  return real ? real() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  TOLVANE_CURL(curl_easy_setopt);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result = forward_option(real, curl, option, args);
  va_end(args);
  return result;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  TOLVANE_CURL(curl_easy_getinfo);
  if (!real) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  CURLcode result = real(curl, info, va_arg(args, void*));  // always a pointer to the answer
  va_end(args);
  return result;
}

void curl_easy_cleanup(CURL* curl) {
  TOLVANE_CURL(curl_easy_cleanup);
  if (real) real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  TOLVANE_CURL(curl_easy_strerror);
  return real ? real(code) : kNotLoaded;
}

void curl_free(void* pointer) {
  TOLVANE_CURL(curl_free);
  if (real) real(pointer);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  TOLVANE_CURL(curl_version_info);
  return real ? real(version) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  TOLVANE_CURL(curl_slist_append);
  return real ? real(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  TOLVANE_CURL(curl_slist_free_all);
  if (real) real(list);
}

CURLM* curl_multi_init(void) {
  TOLVANE_CURL(curl_multi_init);
  return real ? real() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  TOLVANE_CURL(curl_multi_setopt);
  if (!real) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  CURLMcode result = forward_option(real, multi, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  TOLVANE_CURL(curl_multi_add_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  TOLVANE_CURL(curl_multi_remove_handle);
  return real ? real(multi, curl) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  TOLVANE_CURL(curl_multi_cleanup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  TOLVANE_CURL(curl_multi_perform);
  return real ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  TOLVANE_CURL(curl_multi_poll);
  return real ? real(multi, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  TOLVANE_CURL(curl_multi_wakeup);
  return real ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  TOLVANE_CURL(curl_multi_info_read);
  return real ? real(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  TOLVANE_CURL(curl_multi_strerror);
  return real ? real(code) : kNotLoaded;
}

CURLU* curl_url(void) {
  TOLVANE_CURL(curl_url);
  return real ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  TOLVANE_CURL(curl_url_cleanup);
  if (real) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  TOLVANE_CURL(curl_url_set);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

#if defined(TOLVANE_CURL_URL_GET_CONST)
CURLUcode curl_url_get(const CURLU* url, CURLUPart what, char** part, unsigned int flags) {
#else
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
#endif
  TOLVANE_CURL(curl_url_get);
  return real ? real(url, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLSH* curl_share_init(void) {
  TOLVANE_CURL(curl_share_init);
  return real ? real() : nullptr;
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  TOLVANE_CURL(curl_share_setopt);
  if (!real) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  // Sharing takes a lock data number (an int); the other options take functions or a pointer.
  CURLSHcode result = option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE
                          ? real(share, option, va_arg(args, int))
                          : real(share, option, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  TOLVANE_CURL(curl_share_cleanup);
  return real ? real(share) : CURLSHE_NOT_BUILT_IN;
}

const char* curl_url_strerror(CURLUcode code) {
  TOLVANE_CURL(curl_url_strerror);
  return real ? real(code) : kNotLoaded;
}

}  // extern "C"

#endif  // !__APPLE__
