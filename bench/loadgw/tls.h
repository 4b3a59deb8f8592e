// loadgw's TLS: the server context (the certificate given, or a throw-away
// one for the self-test) and the session of each accepted connection, read
// through the time-stamping socket BIO.
#pragma once

#include <openssl/ssl.h>

#include "conn.h"
#include "options.h"

namespace loadgw {

SSL_CTX* makeTlsContext(const Options& o);

// A server session on c.fd that reads through receive(); the handshake is
// still to be done.
SSL* newServerSession(SSL_CTX* ctx, Conn& c);

}  // namespace loadgw
