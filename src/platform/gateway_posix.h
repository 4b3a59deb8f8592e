// The pieces of the gateway connection on Linux, each of which does what it
// can now and never waits: resolving aside, a connection is a non-blocking
// socket and over it an OpenSSL client of the process's one configuration
// (platform/trust_store_posix.h). The blocking connection
// (platform/gateway_posix.cpp) waits between them in poll; the event-loop
// connection (gateway_loop_posix.cpp) on its loop. Every failure text and
// every rule of verification lives here, once.
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "gateway.h"
#include "session_loop.h"
#include "support/result.h"

namespace tavrin {

// A session and the gateway ("host:port") that gave it, which alone may
// resume it.
struct TlsSessionState {
  TlsSessionState(std::string address, SSL_SESSION* session)
      : address(std::move(address)), session(session) {}
  ~TlsSessionState() { SSL_SESSION_free(session); }
  TlsSessionState(const TlsSessionState&) = delete;
  TlsSessionState& operator=(const TlsSessionState&) = delete;

  std::string address;
  SSL_SESSION* session;
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct GatewayConnection::Handle {
  ~Handle();

  // Guards `socket` between close and interrupt, so that an interrupt
  // never reaches a socket number the system has given to another
  // connection.
  std::mutex closing;
  int socket = -1;
  SslPtr ssl;             // null for plain TCP
  std::string address;    // "host:port", the gateway its sessions belong to
  std::string name;       // the host without brackets, as resolved and verified
  std::string port;
  TlsSession offered;     // the session open() was asked to resume
  bool resumed = false;
  // After a TLS failure nothing more may be sent, not even the closing
  // message, and the session is not worth resuming.
  bool broken = false;
};

namespace gateway_posix {

using Clock = std::chrono::steady_clock;

// How long connecting and the TLS handshake may take together before a
// gateway that neither answers nor refuses fails the attempt (as long as
// the back office's curl waits to connect).
inline constexpr auto kConnectTimeout = std::chrono::seconds(300);

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

// A new handle for "host:port", not yet connected.
std::unique_ptr<GatewayConnection::Handle> newHandle(std::string_view host, std::string_view port);

// The addresses of the handle's host, in the resolver's order. With
// `numericOnly` a host name is not looked up (that may wait on the
// network) and the result is empty: only an address in figures resolves.
Result<Addresses> resolve(const GatewayConnection::Handle& h, bool numericOnly = false);

// How many addresses `list` holds.
std::size_t count(const addrinfo* list);

// Starts connecting the handle's new socket to `to`. Done: connected
// already; WantWrite: wait until the socket is writable, then call
// finishConnect.
Result<NonBlockingStream::Step> startConnect(GatewayConnection::Handle& h, const addrinfo& to);
Status finishConnect(GatewayConnection::Handle& h);
// Closes the socket of a failed attempt, before the next address.
void dropSocket(GatewayConnection::Handle& h);

// The failure of an attempt that ran out of time, while connecting or in
// the TLS handshake.
Error timedOut(const GatewayConnection::Handle& h, bool handshaking);

// Sets the connected socket up for TLS: the verified client, the session
// to resume. Then handshake() until it is Done.
Status startTls(GatewayConnection::Handle& h, bool lean, const TlsSession& resume);
// One step of the TLS handshake: Done, WantRead or WantWrite, or its
// failure.
Result<NonBlockingStream::Step> handshake(GatewayConnection::Handle& h);

// Reads and writes that never wait (the socket is non-blocking): Done with
// a size, WantRead or WantWrite (TLS may need the other direction), End,
// or Failed with its text.
NonBlockingStream::Outcome readSome(GatewayConnection::Handle& h, char* buffer, std::size_t size);
NonBlockingStream::Outcome writeSome(GatewayConnection::Handle& h, const char* data,
                                     std::size_t size);

}  // namespace gateway_posix
}  // namespace tavrin
