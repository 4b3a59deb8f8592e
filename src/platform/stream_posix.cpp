// Linux's stream once open: reads and writes on the non-blocking socket,
// through OpenSSL for TLS, that never wait.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/receive_stamps_posix.h"
#include "platform/stream_posix.h"
#include "platform/stream_state_posix.h"
#include "platform/trust_store_posix.h"

namespace tavrin::platform {
namespace {


// What a failed TLS call on a connection that was working means, for a read
// or a write (`doing`). `savedErrno` is errno right after the call.
std::string tlsFailure(const char* doing, int error, int savedErrno) {
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return std::string(doing) + ": " +
           (savedErrno != 0 ? systemErrorText(savedErrno) : "connection closed");
  }
  return std::string(doing) + ": TLS: " + tlsReason("failed");
}

constexpr const char* kReceiving = "receiving from the gateway";
constexpr const char* kSending = "sending to the gateway";

}  // namespace

// The reason OpenSSL gave for its latest failure, or `otherwise`.
std::string tlsReason(const char* otherwise) {
  const unsigned long code = ERR_peek_error();
  if (code == 0) return otherwise;
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

Stream::State::~State() { dropSocket(*this); }

void dropSocket(Stream::State& s) {
  if (s.socket >= 0) ::close(s.socket);
  s.socket = -1;
}

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() {
  if (state_) close();
}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

std::size_t Stream::descriptorsEach() { return 1; }

long long Stream::socket() const { return state_->socket; }

IoResult Stream::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (s.socket < 0) return IoResult::failed("connection closed");
  if (s.ssl) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(s.ssl.get(), buffer, size, &n);
    if (result == 1) {
      // OpenSSL reads the socket only until the record it returns is
      // whole, so the latest socket read brought that record's last bytes
      // (perhaps with later ones).
      IoResult read = IoResult::done(n);
      read.received = s.received;
      return read;
    }
    const int savedErrno = errno;
    const int error = SSL_get_error(s.ssl.get(), result);
    // The closing message, or a close without it (see the context's
    // options), or an interrupt: all the end of the stream.
    if (error == SSL_ERROR_ZERO_RETURN) return IoResult::end();
    if (error == SSL_ERROR_WANT_READ) return IoResult::wantRead();
    if (error == SSL_ERROR_WANT_WRITE) return IoResult::wantWrite();
    s.broken = true;
    return IoResult::failed(tlsFailure(kReceiving, error, savedErrno));
  }
  for (;;) {
    std::int64_t received = 0;
    const ssize_t n = receiveStamped(s.socket, buffer, size, received);
    if (n > 0) {
      IoResult read = IoResult::done(static_cast<std::size_t>(n));
      read.received = received;
      return read;
    }
    if (n == 0) return IoResult::end();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::wantRead();
    return IoResult::failed(std::string(kReceiving) + ": " + systemErrorText(errno));
  }
}

IoResult Stream::write(const char* data, std::size_t size) {
  State& s = *state_;
  if (s.socket < 0) return IoResult::failed("connection closed");
  if (s.ssl) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(s.ssl.get(), data, size, &n);
    if (result == 1) return IoResult::done(n);
    const int savedErrno = errno;
    const int error = SSL_get_error(s.ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ) return IoResult::wantRead();
    if (error == SSL_ERROR_WANT_WRITE) return IoResult::wantWrite();
    s.broken = true;
    return IoResult::failed(tlsFailure(kSending, error, savedErrno));
  }
  for (;;) {
    // A closed peer is an error to report, not a signal to die of.
    const ssize_t n = ::send(s.socket, data, size, MSG_NOSIGNAL);
    if (n >= 0) return IoResult::done(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::wantWrite();
    return IoResult::failed(std::string(kSending) + ": " + systemErrorText(errno));
  }
}

void Stream::close() {
  State& s = *state_;
  std::lock_guard<std::mutex> guard(s.closing);
  if (s.socket < 0) return;
  // The closing message goes out once, without waiting for the peer's
  // own: the connection is over either way.
  if (s.ssl && !s.broken) {
    ERR_clear_error();
    (void)SSL_shutdown(s.ssl.get());
  }
  dropSocket(s);
}

void Stream::interrupt() {
  std::lock_guard<std::mutex> guard(state_->closing);
  if (state_->socket >= 0) shutdownSocket(state_->socket);
}

bool Stream::resumed() const { return state_->resumed; }

OpenTimes Stream::openTimes() const { return state_->times; }

TlsSession Stream::tlsSession() const {
  const State& s = *state_;
  if (!s.ssl || s.broken) return {};
  if (SSL_SESSION* latest = latestTlsSession(s.ssl.get())) {
    return std::make_shared<const TlsSessionState>(s.address, latest);
  }
  // A resumed TLS 1.2 session that the peer did not renew stays good.
  return s.resumed ? s.offered : TlsSession{};
}

Stream streamOverSocket(int socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  if (flags >= 0) (void)::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  auto state = std::make_unique<Stream::State>();
  state->socket = socket;
  enableReceiveStamps(socket);
  return Stream(std::move(state));
}

}  // namespace tavrin::platform
