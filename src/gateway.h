// The one connection to the gateway: plain TCP or verified TLS, opened by
// start-up and lent to the session for its whole life.
//
// Linux speaks TLS through OpenSSL with one client configuration for the
// whole process (src/platform/trust_store_posix.cpp), Windows through
// libcurl and the system's own TLS (src/platform/gateway_win32.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/trace.h"
#include "support/result.h"

namespace tavrin {

// What a read returned: bytes, the end of the stream, or a failure.
struct ReadResult {
  std::size_t size = 0;  // bytes read; 0 with ok means the end of the stream
  bool ok = true;
  std::string error;     // text of the failure when !ok
  bool woken = false;     // nothing read: the connection's waker was woken
};

namespace platform {
class Waker;
}

// A TLS session agreed with the gateway, kept by a caller that connects to
// the same gateway again so that the next handshake can resume it: no
// certificate chain sent and checked again, less work on both sides.
// Read-only once made, so it may be shared; empty when there is none.
struct TlsSessionState;
using TlsSession = std::shared_ptr<const TlsSessionState>;

class GatewayConnection {
 public:
  // Connects to "host:port", trying each address of `host` in turn. With
  // `tls` the server's certificate chain is verified against the trusted
  // roots (SSL_CERT_FILE / SSL_CERT_DIR override them) and its name against
  // `host`; TLS 1.2 or later. Keep-alive on, 15 s. A `lean` connection, one
  // of many in a process, keeps as little memory as the TLS library allows
  // while it waits. `resume`, from tlsSession() of an earlier connection to
  // the same host and port, is offered to the gateway, which may resume it;
  // one for another address is ignored. A failure carries its kind
  // (refused, certificate rejected, other TLS failure, name not resolved,
  // other failure to connect).
  static Result<std::unique_ptr<GatewayConnection>> open(std::string_view host,
                                                         std::string_view port,
                                                         bool tls,
                                                         bool lean = false,
                                                         const TlsSession& resume = {});
  // Whether `host` and `port` make a well-formed address, checked before
  // anything is looked up or sent: the failure open() gives for them.
  static Status checkAddress(std::string_view host, std::string_view port);

  // How many descriptors one open connection holds.
  static std::size_t descriptorsEach();

  ~GatewayConnection();
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Reads at most `size` bytes, waiting (asleep) until some arrive;
  // `trace` is flushed each time the read is about to wait. The gateway's
  // close, with or without the TLS closing message, is the end of the
  // stream; a reset is a failure.
  ReadResult read(char* buffer, std::size_t size, Trace* trace);

  // Writes all of `data`; returns the failure's text.
  Status write(std::string_view data);

  // Closes the connection now (TLS: with its closing message). Reads and
  // writes fail afterwards; closing twice does nothing.
  void close();

  // Ends a read that waits, from any thread: shuts the socket down in both
  // directions without closing it, so the read sees the end of the stream.
  void interrupt();

  // From now on a read that waits also returns, with `woken` and nothing
  // read, when `waker` is woken (drained before it returns). Null: never.
  void wakeReadsWith(platform::Waker* waker) { waker_ = waker; }

  // Whether the TLS handshake resumed the session given to open(); false
  // for plain TCP and for a full handshake.
  bool resumed() const;

  // How long open() took to connect (from the first address tried, after
  // the name's lookup) and then to complete the TLS handshake (zero for
  // plain TCP).
  struct OpenTimes {
    std::chrono::nanoseconds connect{0};
    std::chrono::nanoseconds handshake{0};
  };
  OpenTimes openTimes() const;

  // The session the gateway last offered for resumption on this
  // connection, for the next open() to the same gateway. Empty for plain
  // TCP, until the gateway has sent one (TLS 1.3 sends it after the
  // handshake, so it arrives with the first reads), after a failure
  // (sessions of a broken connection are not resumed), and where the TLS
  // library keeps none (Windows).
  TlsSession tlsSession() const;

  // The system's own state of a connection, defined by each system's
  // files; an event loop (Linux) opens and drives connections through it.
  struct Handle;
  explicit GatewayConnection(std::unique_ptr<Handle> handle);
  Handle& handle() { return *handle_; }

 private:
  // What open() does on each system, once `host` and `port` are known to
  // be well formed.
  static Result<std::unique_ptr<GatewayConnection>> connect(std::string_view host,
                                                            std::string_view port, bool tls,
                                                            bool lean, const TlsSession& resume);
  std::unique_ptr<Handle> handle_;
  platform::Waker* waker_ = nullptr;
};

}  // namespace tavrin
