// Reading Linux's sockets with the kernel's receive time stamps, so that a
// stream's `received` says when its bytes reached this machine, not when a
// busy thread came round to read them: a plain stream reads with
// receiveStamped, and a TLS stream puts a BIO of its own under OpenSSL
// that does, so that OpenSSL's reads of the socket collect the stamps too.
// For the stream's own files only.
//
// What the kernel gives, with SO_TIMESTAMPNS on a TCP socket. Each packet
// is stamped with the system clock (CLOCK_REALTIME) as the network stack
// takes it from the device's driver (on loopback, as the sender's write
// hands it over). One recvmsg that returns the bytes of several segments
// carries one stamp: that of the last buffer of the receive queue it took
// bytes from. Segments that wait in the queue one behind the other are
// merged into one buffer, which keeps the latest one's stamp. So the stamp
// is never earlier than the arrival of the last byte the read returned and
// never later than the read itself. It is later than that last byte only
// when more bytes had arrived behind it by the time of the read (merged
// into its buffer, left for the next read; or, through TLS, the rest of a
// read-ahead that holds a later record), and then by at most how late the
// read came.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <openssl/ssl.h>

#include "platform/stream.h"

namespace tavrin::platform {

// Asks the kernel to stamp what `socket` receives; a socket that cannot
// (not an Internet socket) reads without stamps.
void enableReceiveStamps(int socket);

// One recvmsg of at most `size` bytes: returns what recv would, errno as
// the call left it. With bytes read, sets `received` to their stamp (see
// above), or to the system clock right after the call when the socket
// carries none; otherwise leaves it.
ssize_t receiveStamped(int socket, char* buffer, std::size_t size, std::int64_t& received);

// Puts a socket BIO of this module's own under `ssl`, for reading and
// writing, in place of SSL_set_fd's: the same socket (the state's, which
// it does not close), the same errors, retries and end of the stream, but
// reads with receiveStamped into `state.received` and writes with send,
// never raising SIGPIPE. False when OpenSSL could not make it.
bool useStampedSocket(SSL* ssl, Stream::State& state);

}  // namespace tavrin::platform
