// Opening Linux's stream: the host's lookup, the connect to its addresses
// in turn and the TLS handshake, written once as one coroutine over the
// waits its caller gives it, and the blocking open, which waits in poll,
// asleep. Every failure text and every rule of verification lives here,
// once.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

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

using Clock = OpenWaits::Clock;
using Step = IoResult::Step;

constexpr int kKeepAliveSeconds = 15;
// How long connecting and the TLS handshake may take together before a
// peer that neither answers nor refuses fails the attempt.
constexpr auto kConnectTimeout = std::chrono::seconds(300);

struct AddressesDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using Addresses = std::unique_ptr<addrinfo, AddressesDeleter>;

// The failed connect of one address, as the system reported it.
Error connectFailure(const std::string& address, int code) {
  return Error{"dial tcp " + address + ": " + systemErrorText(code),
               code == ECONNREFUSED ? ErrorKind::ConnectionRefused : ErrorKind::ConnectFailed};
}

void setOption(int socket, int level, int name, int value) {
  (void)::setsockopt(socket, level, name, &value, sizeof value);
}

// Why the handshake failed, after SSL_connect returned `result` (errno
// right after it in `savedErrno`).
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
    return Error{prefix + systemErrorText(savedErrno), ErrorKind::TlsHandshake};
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

std::unique_ptr<Stream::State> newState(std::string_view host, std::string_view port) {
  auto s = std::make_unique<Stream::State>();
  s->address = std::string(host) + ":" + std::string(port);
  s->name = hostName(host);
  s->port = std::string(port);
  return s;
}

// The addresses of the state's host, in the resolver's order. With
// `numericOnly` a host name is not looked up (that may wait on the
// network) and the result is empty: only an address in figures resolves.
Result<Addresses> resolve(const Stream::State& s, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : AI_IDN);
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(s.name.c_str(), s.port.c_str(), &hints, &found);
  if (code == EAI_NONAME && numericOnly) return Addresses{};
  if (code != 0) {
    std::string reason = code == EAI_SYSTEM ? systemErrorText(errno) : gai_strerror(code);
    return Error{"dial tcp " + s.address + ": cannot resolve the host name: " + reason,
                 ErrorKind::NameNotResolved};
  }
  if (found == nullptr) {
    return Error{"dial tcp " + s.address + ": no address", ErrorKind::NameNotResolved};
  }
  return Addresses(found);
}

std::size_t count(const addrinfo* list) {
  std::size_t n = 0;
  for (; list != nullptr; list = list->ai_next) ++n;
  return n;
}

Result<Step> startConnect(Stream::State& s, const addrinfo& to) {
  dropSocket(s);
  s.socket = ::socket(to.ai_family, to.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to.ai_protocol);
  if (s.socket < 0) return connectFailure(s.address, errno);
  // Each message goes out as it is flushed, not after the previous one's
  // acknowledgement.
  setOption(s.socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(s.socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(s.socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setOption(s.socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  // Reads say when their bytes arrived, however late they come.
  enableReceiveStamps(s.socket);
  if (::connect(s.socket, to.ai_addr, to.ai_addrlen) == 0) return Step::Done;
  if (errno == EINPROGRESS) return Step::WantWrite;
  return connectFailure(s.address, errno);
}

Status finishConnect(Stream::State& s) {
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(s.socket, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) return connectFailure(s.address, code);
  return {};
}

Error timedOut(const Stream::State& s, bool handshaking) {
  return handshaking ? Error{"TLS handshake with " + s.address + ": timed out",
                             ErrorKind::ConnectFailed}
                     : Error{"dial tcp " + s.address + ": timed out", ErrorKind::ConnectFailed};
}

Status startTls(Stream::State& s, bool lean, const TlsSession& resume) {
  ERR_clear_error();
  Result<SSL*> made = newVerifiedTlsClient(s.name);
  if (!made) {
    return Error{"TLS handshake with " + s.address + ": " + made.error().message,
                 made.error().kind};
  }
  s.ssl.reset(made.value());
  SSL* ssl = s.ssl.get();
  // OpenSSL's reads of the socket collect the kernel's receive stamps.
  if (!useStampedSocket(ssl, s)) {
    return Error{"TLS handshake with " + s.address + ": " + tlsReason("cannot start"),
                 ErrorKind::TlsHandshake};
  }
  // Buffers only while a record is in flight: most of a waiting terminal's
  // TLS memory otherwise.
  if (lean) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  if (resume && resume->address == s.address) {
    s.offered = resume;
    (void)SSL_set_session(ssl, resume->session);
  }
  return {};
}

Result<Step> handshake(Stream::State& s) {
  SSL* ssl = s.ssl.get();
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(ssl);
  if (result == 1) {
    s.resumed = SSL_session_reused(ssl) == 1;
    return Step::Done;
  }
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    default:
      return handshakeFailure(ssl, result, savedErrno, s.address);
  }
}

struct ReadyAwaiter {
  OpenWaits& waits;
  OpenWaits::Ready op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !waits.startReady(op, waiter); }
  bool await_resume() const noexcept { return op.ready; }
};

}  // namespace

struct OpenWaits::Lookup::Work {
  const Stream::State* state;
  std::optional<Result<Addresses>> found;
};

void OpenWaits::Lookup::run() { work->found.emplace(resolve(*work->state, false)); }

namespace {

struct LookupAwaiter {
  OpenWaits& waits;
  OpenWaits::Lookup::Work work;
  OpenWaits::Lookup op{nullptr};
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) {
    op.work = &work;
    return !waits.startLookup(op, waiter);
  }
  Result<Addresses> await_resume() { return std::move(*work.found); }
};

Error stoppedWhileOpening() { return Error{std::string(kStoppedWhileOpening)}; }

// Connects the state's socket to one of `addresses`, in order, each with an
// equal share of the time left, until one answers; otherwise the last
// one's failure.
Task<Status> connectTcp(OpenWaits& waits, Stream::State& s, const addrinfo* addresses,
                        Clock::time_point deadline) {
  std::size_t left = count(addresses);
  Error last{"dial tcp " + s.address + ": no address", ErrorKind::NameNotResolved};
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next, --left) {
    if (s.socket >= 0) waits.forget(s.socket);
    const auto now = Clock::now();
    if (now >= deadline) co_return timedOut(s, false);
    Result<Step> started = startConnect(s, *a);
    if (!started) {
      last = started.error();
      continue;
    }
    if (started.value() == Step::WantWrite) {
      ReadyAwaiter wait{waits, {s.socket, true, now + (deadline - now) / left}};
      const bool answered = co_await wait;
      if (waits.stopped()) co_return stoppedWhileOpening();
      if (!answered) {
        last = timedOut(s, false);
        continue;
      }
      Status finished = finishConnect(s);
      if (!finished) {
        last = finished.error();
        continue;
      }
    }
    co_return Status{};
  }
  if (s.socket >= 0) waits.forget(s.socket);
  dropSocket(s);
  co_return last;
}

// The TLS handshake on the connected socket, until `deadline`.
Task<Status> shakeHands(OpenWaits& waits, Stream::State& s, bool lean, const TlsSession& resume,
                        Clock::time_point deadline) {
  Status started = startTls(s, lean, resume);
  if (!started) co_return started;
  for (;;) {
    Result<Step> step = handshake(s);
    if (!step) co_return step.error();
    if (step.value() == Step::Done) co_return Status{};
    ReadyAwaiter wait{waits, {s.socket, step.value() == Step::WantWrite, deadline}};
    const bool ready = co_await wait;
    if (waits.stopped()) co_return stoppedWhileOpening();
    if (!ready) co_return timedOut(s, true);
  }
}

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

// Waits in poll, asleep; a host name is looked up on the spot.
class PollWaits final : public OpenWaits {
 public:
  bool startReady(Ready& ready, std::coroutine_handle<>) override {
    ready.ready = waitUntil(ready.socket, ready.forWrite ? POLLOUT : POLLIN, ready.deadline);
    return true;
  }
  bool startLookup(Lookup& lookup, std::coroutine_handle<>) override {
    lookup.run();
    return true;
  }
};

}  // namespace

Task<Result<Stream>> openStreamWith(std::unique_ptr<OpenWaits> waiting, std::string host,
                                    std::string port, bool tls, bool lean, TlsSession resume) {
  OpenWaits& waits = *waiting;
  const auto deadline = Clock::now() + kConnectTimeout;
  std::unique_ptr<Stream::State> state = newState(host, port);
  Stream::State& s = *state;
  Result<Addresses> found = resolve(s, /*numericOnly=*/true);
  if (found && !found.value()) {
    LookupAwaiter lookup{waits, {&s, {}}};
    found = co_await lookup;
  }
  if (!found) co_return found.error();
  if (waits.stopped()) co_return stoppedWhileOpening();
  const auto connectStart = Clock::now();
  Task<Status> connecting = connectTcp(waits, s, found.value().get(), deadline);
  Status connected = co_await connecting;
  const auto handshakeStart = Clock::now();
  s.times.connect = handshakeStart - connectStart;
  if (connected && tls) {
    Task<Status> handshaking = shakeHands(waits, s, lean, resume, deadline);
    connected = co_await handshaking;
    s.times.handshake = Clock::now() - handshakeStart;
  }
  if (s.socket >= 0) waits.forget(s.socket);
  if (!connected) co_return connected.error();
  co_return Stream(std::move(state));
}

Result<Stream> openStream(std::string_view host, std::string_view port, bool tls, bool lean,
                          const TlsSession& resume) {
  Task<Result<Stream>> opening = openStreamWith(std::make_unique<PollWaits>(), std::string(host),
                                                std::string(port), tls, lean, resume);
  // Every wait finished at once, so the open has run to its end.
  opening.start();
  return opening.result();
}

}  // namespace tavrin::platform
