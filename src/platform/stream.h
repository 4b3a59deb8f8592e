// The transport to a peer: one connection over plain TCP or verified TLS,
// for each system, whose reads and writes never wait. Each call does what
// it can now and says so in one result (IoResult): bytes, the end of the
// stream, that it would have to wait (and for which direction), a wake-up,
// or a failure. Whoever drives the stream decides how to wait for it: poll
// for the blocking connection, epoll for an event loop.
//
// Linux speaks TLS through OpenSSL with one client configuration for the
// whole process (platform/trust_store_posix.h), Windows through libcurl
// and the system's own TLS (Schannel).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin::platform {

// What a read or a write did. A read that returns Done read `size` bytes,
// never none; the end of the stream and a wake-up are values of their own.
struct IoResult {
  enum class Step {
    Done,       // `size` bytes read or written
    WantRead,   // nothing done: wait until the socket may be read
    WantWrite,  // nothing done: wait until it may be written (TLS may ask either)
    End,        // the peer closed the stream
    Woken,      // nothing read: a waiting read was woken (only a driver returns it)
    Failed,     // `error` says why
  };
  Step step = Step::Done;
  std::size_t size = 0;
  std::string error;
  // With a read that is Done: when the last of its bytes reached this
  // machine, in nanoseconds since the epoch of the system clock (the
  // kernel's receive time stamp where the system gives one); 0 when the
  // stream does not say.
  std::int64_t received = 0;

  static IoResult done(std::size_t size) { return {Step::Done, size, {}}; }
  static IoResult wantRead() { return {Step::WantRead, 0, {}}; }
  static IoResult wantWrite() { return {Step::WantWrite, 0, {}}; }
  static IoResult end() { return {Step::End, 0, {}}; }
  static IoResult woken() { return {Step::Woken, 0, {}}; }
  static IoResult failed(std::string error) { return {Step::Failed, 0, std::move(error)}; }
  // Whether the call must be made again once the socket is ready.
  bool mustWait() const { return step == Step::WantRead || step == Step::WantWrite; }
};

// A TLS session agreed with a peer, kept by a caller that connects to the
// same peer again so that the next handshake can resume it: no
// certificate chain sent and checked again, less work on both sides.
// Read-only once made, so it may be shared; empty when there is none.
struct TlsSessionState;
using TlsSession = std::shared_ptr<const TlsSessionState>;

// How long opening a stream took to connect (from the first address tried,
// after the name's lookup) and then to complete the TLS handshake (zero for
// plain TCP).
struct OpenTimes {
  std::chrono::nanoseconds connect{0};
  std::chrono::nanoseconds handshake{0};
};

class Stream {
 public:
  // The system's own state of a stream, defined by each system's files.
  struct State;
  explicit Stream(std::unique_ptr<State> state);
  // Closes the stream, as close() does.
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // How many descriptors one open stream holds.
  static std::size_t descriptorsEach();

  // The socket to wait on for the direction a WantRead or WantWrite named.
  long long socket() const;

  // Reads at most `size` bytes: Done, WantRead or WantWrite, End (the
  // peer's close, with or without the TLS closing message) or Failed (a
  // reset, a TLS failure; after close(), "connection closed").
  IoResult read(char* buffer, std::size_t size);
  // Writes at most `size` bytes: Done, WantRead or WantWrite, or Failed.
  IoResult write(const char* data, std::size_t size);

  // Closes the stream now (TLS: with its closing message, as far as the
  // socket takes it without waiting). Reads and writes fail afterwards;
  // closing twice does nothing.
  void close();

  // From any thread: shuts the socket down in both directions without
  // closing it, so that a read sees the end of the stream.
  void interrupt();

  // Whether the TLS handshake resumed the session it was offered; false
  // for plain TCP and for a full handshake.
  bool resumed() const;

  OpenTimes openTimes() const;

  // The session the peer last offered for resumption on this stream.
  // Empty for plain TCP, until the peer has sent one (TLS 1.3 sends it
  // after the handshake, so it arrives with the first reads), after a
  // failure (sessions of a broken connection are not resumed), and where
  // the TLS library keeps none (Windows).
  TlsSession tlsSession() const;

  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Opens a stream to "host:port" (both already known to be well formed),
// waiting asleep: tries each address of `host` in turn; with `tls` verifies
// the peer's certificate chain against the trusted roots (SSL_CERT_FILE /
// SSL_CERT_DIR override them) and its name against `host`; TLS 1.2 or
// later. Keep-alive on, 15 s. A `lean` stream, one of many in a process,
// keeps as little memory as the TLS library allows while it waits.
// `resume`, from tlsSession() of an earlier stream to the same host and
// port, is offered to the peer, which may resume it; one for another
// address is ignored. A failure carries its kind (refused, certificate
// rejected, other TLS failure, name not resolved, other failure to
// connect).
Result<Stream> openStream(std::string_view host, std::string_view port, bool tls, bool lean,
                          const TlsSession& resume);

}  // namespace tavrin::platform
