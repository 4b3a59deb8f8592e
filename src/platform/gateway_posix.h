// The gateway connection on Linux: a non-blocking socket and over it an
// OpenSSL client of the process's one configuration
// (platform/trust_store_posix.h). It is opened once, by one coroutine that
// waits with what its caller gives it: poll for the blocking connection
// (platform/gateway_posix.cpp), an event loop for the fleet's
// (gateway_loop_posix.cpp); its reads and writes never wait. Every failure
// text and every rule of verification lives here, once.
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>

#include <chrono>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gateway.h"
#include "session_loop.h"
#include "support/result.h"
#include "support/task.h"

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
  GatewayConnection::OpenTimes times;
  // After a TLS failure nothing more may be sent, not even the closing
  // message, and the session is not worth resuming.
  bool broken = false;
};

namespace gateway_posix {

using Clock = std::chrono::steady_clock;

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

// The addresses of the handle's host, in the resolver's order. With
// `numericOnly` a host name is not looked up (that may wait on the
// network) and the result is empty: only an address in figures resolves.
Result<Addresses> resolve(const GatewayConnection::Handle& h, bool numericOnly = false);

// What an open waits with: poll for the blocking connection, a loop's
// readiness and timers (and a worker for a name's lookup) for the loop's.
// Each start returns true when it finished at once, its result in the
// operation, or false when it resumes `waiter` once it has.
class OpenWaits {
 public:
  // Until `socket` may be written (`forWrite`) or read, or `deadline`.
  struct Ready {
    int socket;
    bool forWrite;
    Clock::time_point deadline;
    bool ready = false;  // false: the time ran out, or the open was stopped
  };
  // The handle's host name looked up.
  struct Lookup {
    const GatewayConnection::Handle* handle;
    std::optional<Result<Addresses>> found;
    void run() { found.emplace(resolve(*handle)); }
  };

  virtual bool startReady(Ready& ready, std::coroutine_handle<> waiter) = 0;
  virtual bool startLookup(Lookup& lookup, std::coroutine_handle<> waiter) = 0;
  // The open is done waiting on `socket`: it is closed next, or handed on.
  virtual void forget(int socket) { (void)socket; }
  // Whether the open must give up now.
  virtual bool stopped() const { return false; }

  virtual ~OpenWaits() = default;
};

// The failure of an open given up because `stopped()` said so.
inline constexpr std::string_view kStoppedWhileOpening = "stopped while connecting";

// Opens a connection as GatewayConnection::open does once the address is
// known to be well formed: looks the host up, connects to its addresses in
// turn, each with an equal share of the time left, then runs the TLS
// handshake; all within 300 s (as long as the back office's curl waits to
// connect), waiting with `waits`, which it keeps until it ends.
Task<Result<std::unique_ptr<GatewayConnection>>> open(std::unique_ptr<OpenWaits> waits,
                                                      std::string host,
                                                      std::string port, bool tls, bool lean,
                                                      TlsSession resume);

// Closes the handle's socket, if any.
void dropSocket(GatewayConnection::Handle& h);

// Reads and writes that never wait (the socket is non-blocking): Done with
// a size, WantRead or WantWrite (TLS may need the other direction), End,
// or Failed with its text.
NonBlockingStream::Outcome readSome(GatewayConnection::Handle& h, char* buffer, std::size_t size);
NonBlockingStream::Outcome writeSome(GatewayConnection::Handle& h, const char* data,
                                     std::size_t size);

}  // namespace gateway_posix
}  // namespace tavrin
