// One store of trusted roots and one TLS client context for every gateway
// connection of the process, with the rules they verify by. A context of its
// own per connection would load the whole system bundle again each time,
// which costs most of a TLS connection's memory and much of its set-up once
// thousands of terminals connect.
#include "platform/trust_store_posix.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

// Where the system keeps its roots when the environment names none (the
// same defaults as the back office's curl).
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemFolder = "/etc/ssl/certs";
// The key exchanges offered with offerOneKeyShare(), in order of preference.
constexpr const char* kGroups = "X25519:P-256:X448:P-384:P-521";
std::atomic<bool> oneKeyShare{false};

// The store of trusted roots, or why it could not be read.
struct TrustStore {
  X509_STORE* store = nullptr;
  std::string problem;
};

// OpenSSL's reason for its latest failure, or `otherwise`.
std::string latestReason(const char* otherwise) {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : otherwise;
}

const TrustStore& sharedStore() {
  static std::once_flag once;
  static TrustStore roots;
  std::call_once(once, [] {
    roots.store = X509_STORE_new();
    if (roots.store == nullptr) {
      roots.problem = "cannot make a store of trusted roots";
      return;
    }
    const TrustedRoots named = trustedRootsFromEnvironment();
    const std::string file = named.file.empty() ? kSystemBundle : named.file;
    // Without its bundle no server could be trusted: every connection
    // fails, and says why. A folder is only looked into when a chain needs
    // it, so a missing one is no failure.
    if (X509_STORE_load_file(roots.store, file.c_str()) != 1) {
      // The system's reason when the file cannot be opened; OpenSSL's only
      // says "system lib" then.
      std::string reason = latestReason("no certificate in it");
      if (std::FILE* opened = std::fopen(file.c_str(), "rb")) {
        std::fclose(opened);
      } else {
        reason = systemErrorText(errno);
      }
      roots.problem = "cannot read the trusted roots in " + file + ": " + reason;
    }
    (void)X509_STORE_load_path(roots.store,
                               named.folder.empty() ? kSystemFolder : named.folder.c_str());
    // A certificate named trusted is an anchor even when it is not a root,
    // so that trusting a gateway's intermediate alone is enough, as it is
    // for the back office's curl.
    X509_STORE_set_flags(roots.store, X509_V_FLAG_PARTIAL_CHAIN);
    ERR_clear_error();
  });
  return roots;
}

void freeKeptSession(void*, void* session, CRYPTO_EX_DATA*, int, long, void*) {
  SSL_SESSION_free(static_cast<SSL_SESSION*>(session));
}

// Where each connection keeps the latest session its server gave it.
int keptSessionSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeKeptSession);
  return slot;
}

// Called by OpenSSL with each new session: at the end of a TLS 1.2
// handshake, and for each ticket a TLS 1.3 server sends after it.
int keepSession(SSL* ssl, SSL_SESSION* session) {
  if (!SSL_SESSION_is_resumable(session)) return 0;
  const int slot = keptSessionSlot();
  auto* previous = static_cast<SSL_SESSION*>(SSL_get_ex_data(ssl, slot));
  if (SSL_set_ex_data(ssl, slot, session) != 1) return 0;
  SSL_SESSION_free(previous);
  return 1;  // the reference is the connection's now
}

SSL_CTX* sharedContext() {
  static std::once_flag once;
  static SSL_CTX* context = nullptr;
  std::call_once(once, [] {
    // First, so that OpenSSL's own set-up (deferred until now in a plain
    // program) runs before anything else of it.
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return;
    X509_STORE* store = sharedStore().store;
    if (store == nullptr || keptSessionSlot() < 0 ||
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) != 1) {
      SSL_CTX_free(made);
      return;
    }
    // The classic groups in OpenSSL's own order, a key share for the first
    // alone: a gateway that wants another asks for it (one round trip
    // more). A key share is kept until its connection ends, used or not,
    // and the post-quantum hybrid offered by default costs 9 kB a
    // connection and a third more work per handshake, both ends; a list
    // of its own also keeps the handshakes the same whatever groups the
    // system's OpenSSL configuration prefers.
    if (oneKeyShare.load() && SSL_CTX_set1_groups_list(made, kGroups) != 1) {
      SSL_CTX_free(made);
      return;
    }
    SSL_CTX_set1_cert_store(made, store);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // A gateway that closes without the TLS closing message has still
    // closed: the end of the stream, not a failure.
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // One read of the socket for whatever records have arrived, instead of
    // two (header, then body) for each.
    SSL_CTX_set_read_ahead(made, 1);
    // Sessions go to the connection that made them (keepSession), and from
    // there to whoever connects again; the context keeps none, so no
    // connection resumes another's by chance.
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(made, &keepSession);
    context = made;
  });
  return context;
}

// Whether `host` is an IPv4 or IPv6 address rather than a name.
bool isAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

void offerOneKeyShare() { oneKeyShare.store(true); }

Result<SSL*> newVerifiedTlsClient(std::string_view host) {
  SSL_CTX* context = sharedContext();
  if (context == nullptr) {
    return Error{"cannot set TLS up: " + latestReason("failed"), ErrorKind::TlsHandshake};
  }
  if (const std::string& problem = sharedStore().problem; !problem.empty()) {
    return Error{problem, ErrorKind::CertificateRejected};
  }
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    return Error{"cannot set TLS up: " + latestReason("failed"), ErrorKind::TlsHandshake};
  }
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  std::string name(host);
  bool checked;
  if (isAddress(name)) {
    // An address is checked against the certificate's IP entries and, as
    // TLS asks, never sent as a server name.
    checked = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    // "gateway.example." is the same host as "gateway.example", and a
    // certificate never names the former.
    if (name.size() > 1 && name.back() == '.') name.pop_back();
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    checked = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
              SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  }
  if (!checked) {
    SSL_free(ssl);
    return Error{"cannot check the certificate against " + name + ": " +
                     latestReason("not a host name"),
                 ErrorKind::TlsHandshake};
  }
  return ssl;
}

SSL_SESSION* latestTlsSession(SSL* ssl) {
  auto* session = static_cast<SSL_SESSION*>(SSL_get_ex_data(ssl, keptSessionSlot()));
  if (session != nullptr) SSL_SESSION_up_ref(session);
  return session;
}

}  // namespace tavrin::platform
