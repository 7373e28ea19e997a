#include "service/trust_store.h"

#include <cstdlib>
#include <string_view>

#include "runtime/curl_library.h"

namespace {

std::optional<std::string> environment_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// libcurl's verification lets a trusted intermediate certificate end the
// chain; a store of our own keeps that.
constexpr unsigned long kPartialChain = 0x80000;  // X509_V_FLAG_PARTIAL_CHAIN

}  // namespace

// The few OpenSSL functions the shared store needs, with opaque pointers for
// its types; they keep these signatures from OpenSSL 1.1.1 on.
struct TrustStore::OpenSsl {
  void* (*store_new)();
  void (*store_free)(void*);
  int (*load_locations)(void*, const char*, const char*);
  int (*set_flags)(void*, unsigned long);
  void (*context_set1_store)(void*, void*);
  void (*clear_errors)();
  const char* (*default_file)();

  // The functions, when libcurl runs over OpenSSL and has them all.
  static const OpenSsl* find() {
    static const OpenSsl* const found = [] () -> const OpenSsl* {
      const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
      if (info == nullptr || info->ssl_version == nullptr ||
          !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
        return nullptr;
      }
      static OpenSsl functions{};
      auto bind = [](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(curl_tls_symbol(name));
        return function != nullptr;
      };
      const bool complete = bind(functions.store_new, "X509_STORE_new") &&
                            bind(functions.store_free, "X509_STORE_free") &&
                            bind(functions.load_locations, "X509_STORE_load_locations") &&
                            bind(functions.set_flags, "X509_STORE_set_flags") &&
                            bind(functions.context_set1_store, "SSL_CTX_set1_cert_store") &&
                            bind(functions.clear_errors, "ERR_clear_error") &&
                            bind(functions.default_file, "X509_get_default_cert_file");
      return complete ? &functions : nullptr;
    }();
    return found;
  }
};

TrustStore::TrustStore()
    : openssl_(OpenSsl::find()), file_(environment_path("SSL_CERT_FILE")), dir_(environment_path("SSL_CERT_DIR")) {}

TrustStore::~TrustStore() {
  // Connections still open hold their own references to the store.
  if (store_ != nullptr) openssl_->store_free(store_);
}

void TrustStore::apply(CURL* easy) {
  if (openssl_ == nullptr) {
    // libcurl keeps a bundle it has read across connections only while no CA
    // directory is set, so its built-in one is dropped unless asked for.
    if (file_) curl_easy_setopt(easy, CURLOPT_CAINFO, file_->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir_ ? dir_->c_str() : nullptr);
    return;
  }
  if (!file_) {
    // The system bundle is the one libcurl was built to use, else OpenSSL's default file.
    char* built_in = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &built_in) == CURLE_OK && built_in != nullptr) {
      file_ = built_in;
    } else {
      file_ = openssl_->default_file();
    }
  }
  // libcurl reads nothing itself; the context callback hands every connection the shared store.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TrustStore::on_ssl_context);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
}

void* TrustStore::shared_store() {
  if (store_ != nullptr) return store_;
  void* store = openssl_->store_new();
  if (store == nullptr) return nullptr;
  // A path that cannot be read leaves its certificates out, as OpenSSL's
  // default paths do; a connection that needed them is refused.
  openssl_->load_locations(store, file_->c_str(), nullptr);
  if (dir_) openssl_->load_locations(store, nullptr, dir_->c_str());
  openssl_->set_flags(store, kPartialChain);
  // Loading errors stay behind in OpenSSL's queue, where libcurl would take
  // them for the reason of a later handshake failure.
  openssl_->clear_errors();
  store_ = store;
  return store_;
}

CURLcode TrustStore::on_ssl_context(CURL*, void* ssl_context, void* self) {
  void* store = static_cast<TrustStore*>(self)->shared_store();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  static_cast<TrustStore*>(self)->openssl_->context_set1_store(ssl_context, store);
  return CURLE_OK;
}
