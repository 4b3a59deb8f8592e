// The gateway connection on Linux: a non-blocking TCP socket, and over it
// OpenSSL with the process's one TLS client configuration
// (platform/trust_store_posix.h). Waiting is done in poll, asleep.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "gateway.h"
#include "platform/platform.h"
#include "platform/trust_store_posix.h"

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

namespace {

using Clock = std::chrono::steady_clock;

// How long connecting and the TLS handshake may take together before a
// gateway that neither answers nor refuses fails the attempt (as long as
// the back office's curl waits to connect).
constexpr auto kConnectTimeout = std::chrono::seconds(300);
constexpr int kKeepAliveSeconds = 15;

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressesPtr = std::unique_ptr<addrinfo, AddressesDeleter>;

// Closes the socket it holds unless released.
class SocketGuard {
 public:
  explicit SocketGuard(int socket) : socket_(socket) {}
  ~SocketGuard() {
    if (socket_ >= 0) ::close(socket_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  int get() const { return socket_; }
  int release() { return std::exchange(socket_, -1); }

 private:
  int socket_;
};

// Waits until `socket` is ready for `events` or `deadline` has passed;
// false when the time ran out. A failed poll counts as ready: the call
// that follows reports the socket's failure.
bool waitUntil(int socket, short events, Clock::time_point deadline) {
  pollfd p{};
  p.fd = socket;
  p.events = events;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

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

// What a failed TLS call on a connection that was working means, for a read
// or a write (`doing`). `savedErrno` is errno right after the call.
std::string tlsFailure(const char* doing, int error, int savedErrno) {
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return std::string(doing) + ": " +
           (savedErrno != 0 ? platform::systemErrorText(savedErrno) : "connection closed");
  }
  return std::string(doing) + ": TLS: " + tlsReason("failed");
}

// The failed connect of one address, as the system reported it.
Error connectFailure(const std::string& address, int code) {
  return Error{"dial tcp " + address + ": " + platform::systemErrorText(code),
               code == ECONNREFUSED ? ErrorKind::ConnectionRefused : ErrorKind::ConnectFailed};
}

Error timedOut(const std::string& address) {
  return Error{"dial tcp " + address + ": timed out", ErrorKind::ConnectFailed};
}

void setOption(int socket, int level, int name, int value) {
  (void)::setsockopt(socket, level, name, &value, sizeof value);
}

// Connects to one address before `deadline`; returns the socket.
Result<int> connectTo(const addrinfo& to, const std::string& address, Clock::time_point deadline) {
  SocketGuard socket(::socket(to.ai_family, to.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                              to.ai_protocol));
  if (socket.get() < 0) return connectFailure(address, errno);
  // Each message goes out as it is flushed, not after the previous one's
  // acknowledgement.
  setOption(socket.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(socket.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(socket.get(), IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setOption(socket.get(), IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  if (::connect(socket.get(), to.ai_addr, to.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return connectFailure(address, errno);
    if (!waitUntil(socket.get(), POLLOUT, deadline)) return timedOut(address);
    int code = 0;
    socklen_t size = sizeof code;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
    if (code != 0) return connectFailure(address, code);
  }
  return socket.release();
}

// Resolves `name` and connects to its addresses in the order the resolver
// gives them, each with an equal share of the time left, until one
// answers; otherwise the last one's failure.
Result<int> connectTcp(const std::string& name, const std::string& port,
                       const std::string& address, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | AI_IDN;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found);
  if (code != 0) {
    std::string reason = code == EAI_SYSTEM ? platform::systemErrorText(errno) : gai_strerror(code);
    return Error{"dial tcp " + address + ": cannot resolve the host name: " + reason,
                 ErrorKind::NameNotResolved};
  }
  AddressesPtr addresses(found);
  std::size_t left = 0;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) ++left;
  Error last{"dial tcp " + address + ": no address", ErrorKind::NameNotResolved};
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next, --left) {
    const auto now = Clock::now();
    if (now >= deadline) return timedOut(address);
    Result<int> socket = connectTo(*a, address, now + (deadline - now) / left);
    if (socket) return socket;
    last = socket.error();
  }
  return last;
}

// Why the handshake on `ssl` failed, after SSL_connect returned `result`
// (errno right after it in `savedErrno`).
Error handshakeFailure(SSL* ssl, int result, int savedErrno, const std::string& address) {
  const std::string prefix = "TLS handshake with " + address + ": ";
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return Error{prefix + "certificate rejected: " + X509_verify_cert_error_string(verified),
                 ErrorKind::CertificateRejected};
  }
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_ZERO_RETURN ||
      (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && savedErrno == 0)) {
    return Error{prefix + "the gateway closed the connection", ErrorKind::TlsHandshake};
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return Error{prefix + platform::systemErrorText(savedErrno), ErrorKind::TlsHandshake};
  }
  return Error{prefix + tlsReason("failed"), ErrorKind::TlsHandshake};
}

// Takes the brackets off an IPv6 address ("[::1]").
std::string hostName(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

struct GatewayConnection::Handle {
  ~Handle() {
    if (socket >= 0) ::close(socket);
  }

  // Guards `socket` between close and interrupt, so that an interrupt
  // never reaches a socket number the system has given to another
  // connection.
  std::mutex closing;
  int socket = -1;
  SslPtr ssl;             // null for plain TCP
  std::string address;    // "host:port", the gateway its sessions belong to
  TlsSession offered;     // the session open() was asked to resume
  bool resumed = false;
  // After a TLS failure nothing more may be sent, not even the closing
  // message, and the session is not worth resuming.
  bool broken = false;
};

GatewayConnection::GatewayConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

GatewayConnection::~GatewayConnection() { close(); }

Result<std::unique_ptr<GatewayConnection>> GatewayConnection::connect(
    std::string_view host, std::string_view port, bool tls, bool lean, const TlsSession& resume) {
  const auto deadline = Clock::now() + kConnectTimeout;
  auto handle = std::make_unique<Handle>();
  handle->address = std::string(host) + ":" + std::string(port);
  const std::string name = hostName(host);
  Result<int> socket = connectTcp(name, std::string(port), handle->address, deadline);
  if (!socket) return socket.error();
  handle->socket = socket.value();
  if (tls) {
    ERR_clear_error();
    Result<SSL*> made = platform::newVerifiedTlsClient(name);
    if (!made) {
      return Error{"TLS handshake with " + handle->address + ": " + made.error().message,
                   made.error().kind};
    }
    handle->ssl.reset(made.value());
    SSL* ssl = handle->ssl.get();
    if (SSL_set_fd(ssl, handle->socket) != 1) {
      return Error{"TLS handshake with " + handle->address + ": " + tlsReason("cannot start"),
                   ErrorKind::TlsHandshake};
    }
    // Buffers only while a record is in flight: most of a waiting
    // terminal's TLS memory otherwise.
    if (lean) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    if (resume && resume->address == handle->address) {
      handle->offered = resume;
      (void)SSL_set_session(ssl, resume->session);
    }
    for (;;) {
      ERR_clear_error();
      errno = 0;
      const int result = SSL_connect(ssl);
      if (result == 1) break;
      const int savedErrno = errno;
      const int error = SSL_get_error(ssl, result);
      const short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                           : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                           : 0;
      if (events == 0) return handshakeFailure(ssl, result, savedErrno, handle->address);
      if (!waitUntil(handle->socket, events, deadline)) {
        return Error{"TLS handshake with " + handle->address + ": timed out",
                     ErrorKind::ConnectFailed};
      }
    }
    handle->resumed = SSL_session_reused(ssl) == 1;
  }
  return std::unique_ptr<GatewayConnection>(new GatewayConnection(std::move(handle)));
}

ReadResult GatewayConnection::read(char* buffer, std::size_t size, Trace* trace) {
  Handle& h = *handle_;
  if (h.socket < 0) return ReadResult{0, false, "connection closed"};
  for (;;) {
    bool forWrite = false;
    if (h.ssl) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int result = SSL_read_ex(h.ssl.get(), buffer, size, &n);
      if (result == 1) return ReadResult{n, true, {}};
      const int savedErrno = errno;
      const int error = SSL_get_error(h.ssl.get(), result);
      // The closing message, or a close without it (see the context's
      // options), or an interrupt: all the end of the stream.
      if (error == SSL_ERROR_ZERO_RETURN) return ReadResult{0, true, {}};
      if (error == SSL_ERROR_WANT_WRITE) {
        forWrite = true;
      } else if (error != SSL_ERROR_WANT_READ) {
        h.broken = true;
        return ReadResult{0, false, tlsFailure("receiving from the gateway", error, savedErrno)};
      }
    } else {
      const ssize_t n = ::recv(h.socket, buffer, size, 0);
      if (n >= 0) return ReadResult{static_cast<std::size_t>(n), true, {}};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return ReadResult{0, false,
                          "receiving from the gateway: " + platform::systemErrorText(errno)};
      }
    }
    // Only now is the socket empty: TLS may have held decrypted bytes.
    if (trace != nullptr) trace->flush();
    Status waited = platform::waitSocket(h.socket, forWrite);
    if (!waited) return ReadResult{0, false, waited.error().message};
  }
}

Status GatewayConnection::write(std::string_view data) {
  Handle& h = *handle_;
  if (h.socket < 0) return Error{"connection closed"};
  while (!data.empty()) {
    bool forWrite = true;
    if (h.ssl) {
      ERR_clear_error();
      errno = 0;
      std::size_t n = 0;
      const int result = SSL_write_ex(h.ssl.get(), data.data(), data.size(), &n);
      if (result == 1) {
        data.remove_prefix(n);
        continue;
      }
      const int savedErrno = errno;
      const int error = SSL_get_error(h.ssl.get(), result);
      if (error == SSL_ERROR_WANT_READ) {
        forWrite = false;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        h.broken = true;
        return Error{tlsFailure("sending to the gateway", error, savedErrno)};
      }
    } else {
      const ssize_t n = ::send(h.socket, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return Error{"sending to the gateway: " + platform::systemErrorText(errno)};
      }
    }
    Status waited = platform::waitSocket(h.socket, forWrite);
    if (!waited) return waited;
  }
  return {};
}

void GatewayConnection::close() {
  std::lock_guard<std::mutex> guard(handle_->closing);
  Handle& h = *handle_;
  if (h.socket < 0) return;
  // The closing message goes out once, without waiting for the gateway's
  // own: the connection is over either way.
  if (h.ssl && !h.broken) {
    ERR_clear_error();
    (void)SSL_shutdown(h.ssl.get());
  }
  ::close(h.socket);
  h.socket = -1;
}

void GatewayConnection::interrupt() {
  std::lock_guard<std::mutex> guard(handle_->closing);
  if (handle_->socket >= 0) platform::shutdownSocket(handle_->socket);
}

bool GatewayConnection::resumed() const { return handle_->resumed; }

TlsSession GatewayConnection::tlsSession() const {
  const Handle& h = *handle_;
  if (!h.ssl || h.broken) return {};
  if (SSL_SESSION* latest = platform::latestTlsSession(h.ssl.get())) {
    return std::make_shared<const TlsSessionState>(h.address, latest);
  }
  // A resumed TLS 1.2 session that the gateway did not renew stays good.
  return h.resumed ? h.offered : TlsSession{};
}

}  // namespace tavrin
