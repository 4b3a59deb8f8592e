// OpenSSL's process-wide set-up, moved from start-up to the first TLS use.
// Built only into the Linux program linked with the static libraries, which
// is linked with --wrap=OPENSSL_init_ssl: every call to OPENSSL_init_ssl,
// from libcurl and from OpenSSL itself, comes here first.
//
// curl_global_init sets the TLS library up whether or not the process will
// ever use TLS (CURL_GLOBAL_SSL has no effect since curl 7.57): OpenSSL reads
// its configuration file, loads its error strings, registers its ciphers,
// digests and built-in engines, which was most of a plain-TCP session's
// start-up. Here that first call is only remembered, and its options are
// added to the next call, which OpenSSL makes itself before it builds its
// first TLS context (SSL_CTX_new), for the gateway or for the back office.
// The same set-up thus runs, with the same options, once a TLS connection
// starts; OpenSSL reads its configuration a moment earlier still, when that
// connection first asks for random bytes (none of the built-in engines
// provides them). A set-up that fails leaves the TLS connection unable to
// start, and the failure shows as that connection's failure, as before.
//
// Threads: the first call comes from curl_global_init, which main makes
// before any other thread exists; the two values below are written then and
// only read afterwards. OpenSSL's set-up itself runs once under its own lock,
// so the first TLS use may come from any thread (the preload task's
// back-office request included).
#include <openssl/ssl.h>

#include <cstdint>

extern "C" {
int __real_OPENSSL_init_ssl(std::uint64_t options,
                            const OPENSSL_INIT_SETTINGS* settings);
int __wrap_OPENSSL_init_ssl(std::uint64_t options,
                            const OPENSSL_INIT_SETTINGS* settings);
}

namespace {

bool firstCallSeen = false;
std::uint64_t deferredOptions = 0;

}  // namespace

int __wrap_OPENSSL_init_ssl(std::uint64_t options,
                            const OPENSSL_INIT_SETTINGS* settings) {
  if (!firstCallSeen) {
    firstCallSeen = true;
    if (settings == nullptr) {
      deferredOptions = options;
      return 1;
    }
  }
  return __real_OPENSSL_init_ssl(options | deferredOptions, settings);
}
