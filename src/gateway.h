// The one connection to the gateway: plain TCP or verified TLS, opened by
// start-up and lent to the session for its whole life. It is the
// platform's stream (platform/stream.h) with blocking waits: a read or a
// write that cannot go on waits in poll, asleep, for the socket or a
// waker. An event loop drives the same stream without waiting
// (session_loop.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "console/trace.h"
#include "platform/stream.h"
#include "support/result.h"

namespace tavrin {

namespace platform {
class Waker;
}

using platform::IoResult;
using platform::TlsSession;

class GatewayConnection {
 public:
  // Connects to "host:port" as platform::openStream does, once the address
  // is known to be well formed (checkAddress).
  static Result<std::unique_ptr<GatewayConnection>> open(std::string_view host,
                                                         std::string_view port,
                                                         bool tls,
                                                         bool lean = false,
                                                         const TlsSession& resume = {});
  // Whether `host` and `port` make a well-formed address, checked before
  // anything is looked up or sent: the failure open() gives for them.
  static Status checkAddress(std::string_view host, std::string_view port);

  // How many descriptors one open connection holds.
  static std::size_t descriptorsEach() { return platform::Stream::descriptorsEach(); }

  explicit GatewayConnection(platform::Stream stream) : stream_(std::move(stream)) {}
  GatewayConnection(const GatewayConnection&) = delete;
  GatewayConnection& operator=(const GatewayConnection&) = delete;

  // Reads at most `size` bytes, waiting (asleep) until some arrive;
  // `trace` is flushed each time the read is about to wait. Returns Done
  // with the bytes, End (the gateway's close, with or without the TLS
  // closing message; an interrupt), Woken (see wakeReadsWith) or Failed (a
  // reset, a TLS failure), never one that must wait.
  IoResult read(char* buffer, std::size_t size, Trace* trace);

  // Writes all of `data`; returns the failure's text.
  Status write(std::string_view data);

  // Closes the connection now (TLS: with its closing message). Reads and
  // writes fail afterwards; closing twice does nothing.
  void close() { stream_.close(); }

  // Ends a read that waits, from any thread: shuts the socket down in both
  // directions without closing it, so the read sees the end of the stream.
  void interrupt() { stream_.interrupt(); }

  // From now on a read that waits also returns Woken, with nothing read,
  // when `waker` is woken (drained before it returns). Null: never.
  void wakeReadsWith(platform::Waker* waker) { waker_ = waker; }

  // Whether the TLS handshake resumed the session given to open(); false
  // for plain TCP and for a full handshake.
  bool resumed() const { return stream_.resumed(); }

  using OpenTimes = platform::OpenTimes;
  OpenTimes openTimes() const { return stream_.openTimes(); }

  // The session the gateway last offered for resumption on this
  // connection, for the next open() to the same gateway (see
  // platform::Stream::tlsSession).
  TlsSession tlsSession() const { return stream_.tlsSession(); }

  // The stream itself, for an event loop that drives it without waiting.
  platform::Stream& stream() { return stream_; }

 private:
  platform::Stream stream_;
  platform::Waker* waker_ = nullptr;
};

}  // namespace tavrin
