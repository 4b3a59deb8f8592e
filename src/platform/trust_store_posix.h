// The process's one TLS client configuration on Linux, and the one place of
// its policy: which roots are trusted (loaded once, from
// trustedRootsFromEnvironment() or the system's), which protocol versions
// are spoken (TLS 1.2 and later), how the server's certificate and name are
// checked, and which sessions are kept for resumption. Built at the first
// TLS connection, so that a process that never speaks TLS never sets the TLS
// library up; shared by every connection afterwards.
#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "support/result.h"

namespace tavrin::platform {

// A new TLS client of the process's configuration, set to verify the
// server's chain against the trusted roots and its certificate against
// `host`: a DNS name, sent as the server name, or an IPv4 or IPv6 address
// (without brackets), which is not. The caller owns it (SSL_free). Fails
// when the trusted roots could not be read (a certificate kind of failure:
// no server can be trusted) or the TLS library could not make it.
Result<SSL*> newVerifiedTlsClient(std::string_view host);

// The latest session the server gave `ssl` for resumption, with a reference
// of the caller's own (SSL_SESSION_free); null when none has come yet.
SSL_SESSION* latestTlsSession(SSL* ssl);

}  // namespace tavrin::platform
