// Reading a terminal's bytes together with the time they reached this
// machine's kernel, plain and under TLS: how late an event loop wakes up
// must not count as the terminal's latency.
#pragma once

#include <openssl/bio.h>
#include <sys/types.h>

#include <cstddef>

#include "conn.h"

namespace loadgw {

// Reads from the terminal's socket and sets c.arrival to the kernel's
// receive time stamp of the newest bytes read (monotonic clock), or to now
// when there is none. Returns what recvmsg returns. The socket needs
// SO_TIMESTAMPNS.
ssize_t receive(Conn& c, char* into, size_t size);

// A socket BIO whose reads go through receive(), so that TLS records carry
// the kernel's arrival time too. Its data is the Conn.
const BIO_METHOD* stampedSocketBio();

}  // namespace loadgw
