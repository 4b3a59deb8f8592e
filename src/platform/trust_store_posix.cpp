// One store of trusted roots for every TLS connection of the process. Each
// curl handle otherwise loads the whole system bundle into a TLS context of
// its own, which costs most of a TLS connection's memory once thousands of
// terminals are connected.
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

// Where curl looks when nothing else is named (this build's defaults).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemFolder = "/etc/ssl/certs";

X509_STORE* sharedStore() {
  static std::once_flag once;
  static X509_STORE* store = nullptr;
  std::call_once(once, [] {
    store = X509_STORE_new();
    if (store == nullptr) return;
    const TrustedRoots roots = trustedRootsFromEnvironment();
    // A missing file or folder leaves the store without its roots, and
    // verification then fails as it does for a connection of its own.
    (void)X509_STORE_load_file(store, roots.file.empty() ? kSystemBundle : roots.file.c_str());
    (void)X509_STORE_load_path(store,
                               roots.folder.empty() ? kSystemFolder : roots.folder.c_str());
  });
  return store;
}

CURLcode installStore(CURL*, void* context, void*) {
  X509_STORE* store = sharedStore();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store);
  return CURLE_OK;
}

}  // namespace

bool useSharedTrustStore(void* curl) {
  CURL* handle = static_cast<CURL*>(curl);
  // No file and no folder of its own: the store comes from the callback.
  if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &installStore) != CURLE_OK) {
    return false;
  }
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  return true;
}

}  // namespace tavrin::platform
