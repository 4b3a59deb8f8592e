// The gateway connection on Linux: its steps, the one open that runs
// them, and the blocking connection, which waits in poll, asleep.
#include "platform/gateway_posix.h"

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
#include "platform/trust_store_posix.h"

namespace tavrin {
namespace gateway_posix {
namespace {

// Used both as the idle time before the first probe and as the gap between probes, so a silent
// connection is probed after 15 s and then again at 15 s steps.
constexpr int kKeepAliveSeconds = 15;
// How long connecting and the TLS handshake may take together before a
// gateway that neither answers nor refuses fails the attempt.
constexpr auto kConnectTimeout = std::chrono::seconds(300);
using Step = NonBlockingStream::Step;

// The reason OpenSSL gave for its latest failure, or `otherwise`.
std::string tlsReason(const char* otherwise) {
  // Peeking leaves the entry on the thread's error queue, so the text fits the failure only if the
  // queue was cleared before the TLS call that failed. The callers here do that with
  // ERR_clear_error.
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
  // SSL_ERROR_SYSCALL with an empty queue means the socket failed, not TLS, so errno holds the
  // reason. If errno is 0 too, the peer went away without an error to report.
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

void setOption(int socket, int level, int name, int value) {
  (void)::setsockopt(socket, level, name, &value, sizeof value);
}

// Why the handshake failed, after SSL_connect returned `result` (errno
// right after it in `savedErrno`).
Error handshakeFailure(SSL* ssl, int result, int savedErrno, const std::string& address) {
  const std::string prefix = "TLS handshake with " + address + ": ";
  const long verified = SSL_get_verify_result(ssl);
  // Checked first, because a rejected certificate also shows up as an ordinary TLS error further
  // down and would then lose its own kind and text.
  if (verified != X509_V_OK) {
    return Error{prefix + "certificate rejected: " + X509_verify_cert_error_string(verified),
                 ErrorKind::CertificateRejected};
  }
  const int error = SSL_get_error(ssl, result);
  // Either the gateway sent its TLS closing message, or the stream ended with neither a TLS error
  // nor an errno. The second case depends on errno having been set to 0 before SSL_connect.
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
  // "[::1]" becomes "::1": five characters, of which the middle three are kept. A bare "[]" is too
  // short to hold an address and passes through unchanged.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

// Splits the gateway into the two forms used later: for "[::1]" and "443", `address` is
// "[::1]:443", for messages and for matching sessions, while `name` is "::1", for the resolver and
// the certificate check.
static std::unique_ptr<GatewayConnection::Handle> newHandle(std::string_view host,
                                                     std::string_view port) {
  auto h = std::make_unique<GatewayConnection::Handle>();
  h->address = std::string(host) + ":" + std::string(port);
  h->name = hostName(host);
  h->port = std::string(port);
  return h;
}

Result<Addresses> resolve(const GatewayConnection::Handle& h, bool numericOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // The port must be in figures in both modes. AI_NUMERICHOST keeps the call off the network;
  // AI_IDN lets a full lookup take names with characters outside ASCII.
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : AI_IDN);
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(h.name.c_str(), h.port.c_str(), &hints, &found);
  // In figures-only mode this code just means that the host is a name. The empty result is not a
  // failure: it tells open() to start the real lookup.
  if (code == EAI_NONAME && numericOnly) return Addresses{};
  if (code != 0) {
    // errno has meaning only for EAI_SYSTEM; the resolver's other codes have texts of their own.
    std::string reason = code == EAI_SYSTEM ? platform::systemErrorText(errno) : gai_strerror(code);
    return Error{"dial tcp " + h.address + ": cannot resolve the host name: " + reason,
                 ErrorKind::NameNotResolved};
  }
  if (found == nullptr) {
    return Error{"dial tcp " + h.address + ": no address", ErrorKind::NameNotResolved};
  }
  return Addresses(found);
}

static std::size_t count(const addrinfo* list) {
  std::size_t n = 0;
  for (; list != nullptr; list = list->ai_next) ++n;
  return n;
}

// Starts one attempt, first closing the socket of the attempt before it. Done means connected at
// once; WantWrite means the caller must wait until the socket is writable and then ask
// finishConnect for the outcome. A failed connect leaves the socket in the handle, to be closed by
// the next attempt or by connectTcp's end.
static Result<Step> startConnect(GatewayConnection::Handle& h, const addrinfo& to) {
  dropSocket(h);
  h.socket = ::socket(to.ai_family, to.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, to.ai_protocol);
  if (h.socket < 0) return connectFailure(h.address, errno);
  // Each message goes out as it is flushed, not after the previous one's
  // acknowledgement.
  setOption(h.socket, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(h.socket, SOL_SOCKET, SO_KEEPALIVE, 1);
  setOption(h.socket, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setOption(h.socket, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
  if (::connect(h.socket, to.ai_addr, to.ai_addrlen) == 0) return Step::Done;
  if (errno == EINPROGRESS) return Step::WantWrite;
  return connectFailure(h.address, errno);
}

// Being writable only says that the connect has ended, not that it succeeded. SO_ERROR holds the
// outcome, with 0 for a connection that stands.
static Status finishConnect(GatewayConnection::Handle& h) {
  int code = 0;
  socklen_t size = sizeof code;
  if (::getsockopt(h.socket, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
  if (code != 0) return connectFailure(h.address, code);
  return {};
}

// Setting the number to -1 makes a second call harmless and tells readSome and writeSome that the
// connection is gone. It takes no lock: close() calls it with `closing` held, and during an open
// no GatewayConnection holds the handle yet.
void dropSocket(GatewayConnection::Handle& h) {
  if (h.socket >= 0) ::close(h.socket);
  h.socket = -1;
}

// Both texts carry ConnectFailed, so a handshake that ran out of time is not reported as
// TlsHandshake.
static Error timedOut(const GatewayConnection::Handle& h, bool handshaking) {
  return handshaking ? Error{"TLS handshake with " + h.address + ": timed out",
                             ErrorKind::ConnectFailed}
                     : Error{"dial tcp " + h.address + ": timed out", ErrorKind::ConnectFailed};
}

// Prepares the TLS client on a socket that is already connected; no handshake bytes move until
// handshake() is called.
static Status startTls(GatewayConnection::Handle& h, bool lean, const TlsSession& resume) {
  ERR_clear_error();
  Result<SSL*> made = platform::newVerifiedTlsClient(h.name);
  if (!made) {
    return Error{"TLS handshake with " + h.address + ": " + made.error().message,
                 made.error().kind};
  }
  h.ssl.reset(made.value());
  SSL* ssl = h.ssl.get();
  // The SSL object uses the socket without owning it, so freeing it does not close the descriptor;
  // dropSocket or the handle's destructor does.
  if (SSL_set_fd(ssl, h.socket) != 1) {
    return Error{"TLS handshake with " + h.address + ": " + tlsReason("cannot start"),
                 ErrorKind::TlsHandshake};
  }
  // Buffers only while a record is in flight: most of a waiting terminal's
  // TLS memory otherwise.
  if (lean) SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  // A session is offered only to the very "host:port" that gave it. It is also kept in `offered`,
  // so that tlsSession() can hand it out again if the gateway resumes it without sending a newer
  // one. If OpenSSL will not take it, a full handshake follows.
  if (resume && resume->address == h.address) {
    h.offered = resume;
    (void)SSL_set_session(ssl, resume->session);
  }
  return {};
}

// Moves the handshake as far as it goes without waiting. WantRead or WantWrite names the direction
// to wait for before calling again; shakeHands repeats this until Done or an error.
static Result<Step> handshake(GatewayConnection::Handle& h) {
  SSL* ssl = h.ssl.get();
  ERR_clear_error();
  errno = 0;
  const int result = SSL_connect(ssl);
  if (result == 1) {
    h.resumed = SSL_session_reused(ssl) == 1;
    return Step::Done;
  }
  // Saved at once, since later calls may change errno before the failure text is built.
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return Step::WantWrite;
    default:
      return handshakeFailure(ssl, result, savedErrno, h.address);
  }
}

NonBlockingStream::Outcome readSome(GatewayConnection::Handle& h, char* buffer, std::size_t size) {
  if (h.socket < 0) return {Step::Failed, 0, "connection closed"};
  if (h.ssl) {
    // SSL_get_error also looks at the thread's error queue, which other connections on the thread
    // share. A leftover entry could make a mere WANT_READ look like a fatal error, so the queue is
    // emptied before the call.
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_read_ex(h.ssl.get(), buffer, size, &n);
    if (result == 1) return {Step::Done, n, {}};
    const int savedErrno = errno;
    const int error = SSL_get_error(h.ssl.get(), result);
    // The closing message, or a close without it (see the context's
    // options), or an interrupt: all the end of the stream.
    if (error == SSL_ERROR_ZERO_RETURN) return {Step::End, 0, {}};
    if (error == SSL_ERROR_WANT_READ) return {Step::WantRead, 0, {}};
    if (error == SSL_ERROR_WANT_WRITE) return {Step::WantWrite, 0, {}};
    // From here on close() sends no closing message and tlsSession() gives out no session. The End
    // and Want cases above leave the flag alone.
    h.broken = true;
    return {Step::Failed, 0, tlsFailure("receiving from the gateway", error, savedErrno)};
  }
  for (;;) {
    const ssize_t n = ::recv(h.socket, buffer, size, 0);
    if (n > 0) return {Step::Done, static_cast<std::size_t>(n), {}};
    // On a stream socket zero bytes means that the peer has finished sending. A `size` of 0 would
    // give the same answer, so callers must pass room for at least one byte.
    if (n == 0) return {Step::End, 0, {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::WantRead, 0, {}};
    return {Step::Failed, 0, "receiving from the gateway: " + platform::systemErrorText(errno)};
  }
}

// Done may cover only part of `data`, so the caller sends the rest itself. After WantRead or
// WantWrite over TLS, call again with the same bytes: OpenSSL may already have begun a record from
// them.
NonBlockingStream::Outcome writeSome(GatewayConnection::Handle& h, const char* data,
                                     std::size_t size) {
  if (h.socket < 0) return {Step::Failed, 0, "connection closed"};
  if (h.ssl) {
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int result = SSL_write_ex(h.ssl.get(), data, size, &n);
    if (result == 1) return {Step::Done, n, {}};
    const int savedErrno = errno;
    const int error = SSL_get_error(h.ssl.get(), result);
    if (error == SSL_ERROR_WANT_READ) return {Step::WantRead, 0, {}};
    if (error == SSL_ERROR_WANT_WRITE) return {Step::WantWrite, 0, {}};
    h.broken = true;
    return {Step::Failed, 0, tlsFailure("sending to the gateway", error, savedErrno)};
  }
  for (;;) {
    // A closed peer is an error to report, not a signal to die of.
    const ssize_t n = ::send(h.socket, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {Step::Done, static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Step::WantWrite, 0, {}};
    return {Step::Failed, 0, "sending to the gateway: " + platform::systemErrorText(errno)};
  }
}

namespace {

// Turns a startReady call into something a coroutine can await. startReady returns true when it
// finished at once, while await_suspend returns true to stay suspended, hence the negation. `op`
// sits in the awaiter inside the coroutine's frame, so its address holds until the coroutine
// resumes.
struct ReadyAwaiter {
  OpenWaits& waits;
  OpenWaits::Ready op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !waits.startReady(op, waiter); }
  bool await_resume() const noexcept { return op.ready; }
};

// Works like ReadyAwaiter, but await_resume moves the result out of `found` unconditionally. An
// OpenWaits must therefore fill it before resuming, even when the open was stopped, because open()
// checks stopped() only afterwards.
struct LookupAwaiter {
  OpenWaits& waits;
  OpenWaits::Lookup op;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiter) { return !waits.startLookup(op, waiter); }
  Result<Addresses> await_resume() { return std::move(*op.found); }
};

Error stoppedWhileOpening() { return Error{std::string(kStoppedWhileOpening)}; }

// Connects the handle's socket to one of `addresses`, in order, each with an
// equal share of the time left, until one answers; otherwise the last
// one's failure.
Task<Status> connectTcp(OpenWaits& waits, GatewayConnection::Handle& h,
                        const addrinfo* addresses, Clock::time_point deadline) {
  // Counts the addresses still to try, the current one included. It falls in step with the list,
  // so it is at least 1 wherever it divides the time.
  std::size_t left = count(addresses);
  Error last{"dial tcp " + h.address + ": no address", ErrorKind::NameNotResolved};
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next, --left) {
    // The previous attempt's socket is about to be closed in startConnect. The waiter must let go
    // of it first, because the system may give the same number to the next socket.
    if (h.socket >= 0) waits.forget(h.socket);
    const auto now = Clock::now();
    if (now >= deadline) co_return timedOut(h, false);
    Result<Step> started = startConnect(h, *a);
    if (!started) {
      last = started.error();
      continue;
    }
    if (started.value() == Step::WantWrite) {
      // With 300 s left and three addresses, the first gets 100 s. If it is refused at once, the
      // second gets 300 / 2 = 150 s; if it uses up its 100 s, the second gets 200 / 2 = 100 s.
      ReadyAwaiter wait{waits, {h.socket, true, now + (deadline - now) / left}};
      const bool answered = co_await wait;
      // Tested before `answered`, because a stopped wait also comes back as not ready and would
      // otherwise be taken for a timeout and lead to the next address.
      if (waits.stopped()) co_return stoppedWhileOpening();
      if (!answered) {
        last = timedOut(h, false);
        continue;
      }
      Status finished = finishConnect(h);
      if (!finished) {
        last = finished.error();
        continue;
      }
    }
    co_return Status{};
  }
  // Reached only when no address answered. On success the function has already returned, with the
  // connected socket left in the handle.
  if (h.socket >= 0) waits.forget(h.socket);
  dropSocket(h);
  co_return last;
}

// The TLS handshake on the connected socket, until `deadline`.
Task<Status> shakeHands(OpenWaits& waits, GatewayConnection::Handle& h, bool lean,
                        const TlsSession& resume, Clock::time_point deadline) {
  Status started = startTls(h, lean, resume);
  if (!started) co_return started;
  for (;;) {
    Result<Step> step = handshake(h);
    if (!step) co_return step.error();
    if (step.value() == Step::Done) co_return Status{};
    // The direction follows what TLS asked for, which can change from step to step. The deadline
    // is a fixed point in time, so a handshake of many steps gets no extra time.
    ReadyAwaiter wait{waits, {h.socket, step.value() == Step::WantWrite, deadline}};
    const bool ready = co_await wait;
    if (waits.stopped()) co_return stoppedWhileOpening();
    if (!ready) co_return timedOut(h, true);
  }
}

}  // namespace

// Runs the steps in order: resolve, connect, handshake, then hand the handle to a
// GatewayConnection. The arguments are taken by value because the coroutine may suspend and
// outlive its caller's copies; `waiting` stays alive in the frame for as long as `waits` is used.
Task<Result<std::unique_ptr<GatewayConnection>>> open(std::unique_ptr<OpenWaits> waiting,
                                                      std::string host, std::string port,
                                                      bool tls, bool lean, TlsSession resume) {
  OpenWaits& waits = *waiting;
  // Set before the lookup, so time spent resolving comes off the rest: a lookup of 40 s leaves 260
  // s for connecting and the handshake.
  const auto deadline = Clock::now() + kConnectTimeout;
  std::unique_ptr<GatewayConnection::Handle> handle = newHandle(host, port);
  GatewayConnection::Handle& h = *handle;
  // An address in figures is settled here without waiting; only a host name goes on to the lookup,
  // which may block or need a worker.
  Result<Addresses> found = resolve(h, /*numericOnly=*/true);
  if (found && !found.value()) {
    LookupAwaiter lookup{waits, {&h, {}}};
    found = co_await lookup;
  }
  if (!found) co_return found.error();
  if (waits.stopped()) co_return stoppedWhileOpening();
  const auto connectStart = Clock::now();
  Task<Status> connecting = connectTcp(waits, h, found.value().get(), deadline);
  Status connected = co_await connecting;
  const auto handshakeStart = Clock::now();
  // Covers the addresses that failed as well as the one that answered, but not the name lookup.
  h.times.connect = handshakeStart - connectStart;
  if (connected && tls) {
    Task<Status> handshaking = shakeHands(waits, h, lean, resume, deadline);
    connected = co_await handshaking;
    h.times.handshake = Clock::now() - handshakeStart;
  }
  // The waiter lets go of the socket on success and on failure alike, before the connection is
  // handed on or the handle's destructor closes it.
  if (h.socket >= 0) waits.forget(h.socket);
  if (!connected) co_return connected.error();
  co_return std::make_unique<GatewayConnection>(std::move(handle));
}

}  // namespace gateway_posix

namespace {

using gateway_posix::Clock;
using Step = NonBlockingStream::Step;

// Waits until `socket` is ready for `events` or `deadline` has passed;
// false when the time ran out. A failed poll counts as ready: the call
// that follows reports the socket's failure.
bool waitUntil(int socket, short events, Clock::time_point deadline) {
  pollfd p{};
  p.fd = socket;
  p.events = events;
  for (;;) {
    // Rounded up, so that 0.4 ms left becomes a 1 ms poll instead of 0, which would count as
    // expired too early. After a poll that times out or is interrupted, the loop works out the
    // time left afresh.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

// Waits in poll, asleep; a host name is looked up on the spot.
class PollWaits final : public gateway_posix::OpenWaits {
 public:
  // Returning true means the result is already in `ready`, so the coroutine does not suspend and
  // the handle it passes is not needed.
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

// Closes the socket of an open that failed, with no TLS closing message. After close() the number
// is -1, so nothing is closed twice.
GatewayConnection::Handle::~Handle() {
  if (socket >= 0) ::close(socket);
}

GatewayConnection::GatewayConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

GatewayConnection::~GatewayConnection() { close(); }

std::size_t GatewayConnection::descriptorsEach() { return 1; }

Result<std::unique_ptr<GatewayConnection>> GatewayConnection::connect(
    std::string_view host, std::string_view port, bool tls, bool lean, const TlsSession& resume) {
  // The strings are copied because open() keeps its own, and PollWaits does its waiting inside the
  // calls, on this thread.
  Task<Result<std::unique_ptr<GatewayConnection>>> opening = gateway_posix::open(
      std::make_unique<PollWaits>(), std::string(host), std::string(port), tls, lean, resume);
  // Every wait finished at once, so the open has run to its end.
  opening.start();
  return opening.result();
}

// Tries to read first and waits only when nothing is there. The end of the stream is a success
// with size 0, while a failure carries its text.
ReadResult GatewayConnection::read(char* buffer, std::size_t size, Trace* trace) {
  Handle& h = *handle_;
  for (;;) {
    const NonBlockingStream::Outcome got = gateway_posix::readSome(h, buffer, size);
    switch (got.step) {
      case Step::Done:
        return ReadResult{got.size, true, {}};
      case Step::End:
        return ReadResult{0, true, {}};
      case Step::Failed:
        return ReadResult{0, false, got.error};
      case Step::WantRead:
      case Step::WantWrite:
        break;
    }
    // Only now is the socket empty: TLS may have held decrypted bytes.
    if (trace != nullptr) trace->flush();
    if (waker_ != nullptr) {
      // Waits for the direction readSome asked for, since a TLS read may first need to write.
      Result<bool> woken = platform::waitSocketOrWake(h.socket, got.step == Step::WantWrite, *waker_);
      if (!woken) return ReadResult{0, false, woken.error().message};
      if (woken.value()) {
        // Uses up the wake-up so that the next wait does not return at once for the same one. The
        // final `true` sets this result apart from the end of the stream, which also has size 0.
        waker_->drain();
        return ReadResult{0, true, {}, true};
      }
      continue;
    }
    Status waited = platform::waitSocket(h.socket, got.step == Step::WantWrite);
    if (!waited) return ReadResult{0, false, waited.error().message};
  }
}

// Returns once all of `data` has been handed over, or at the first failure, by which time part of
// it may have gone out. If 4 of 10 bytes are taken, the next round sends the other 6; after a wait
// the same bytes are tried again. Empty data succeeds without touching the socket.
Status GatewayConnection::write(std::string_view data) {
  Handle& h = *handle_;
  while (!data.empty()) {
    const NonBlockingStream::Outcome put = gateway_posix::writeSome(h, data.data(), data.size());
    switch (put.step) {
      case Step::Done:
        data.remove_prefix(put.size);
        continue;
      case Step::End:
      case Step::Failed:
        return Error{put.error};
      case Step::WantRead:
      case Step::WantWrite:
        break;
    }
    Status waited = platform::waitSocket(h.socket, put.step == Step::WantWrite);
    if (!waited) return waited;
  }
  return {};
}

void GatewayConnection::close() {
  std::lock_guard<std::mutex> guard(handle_->closing);
  Handle& h = *handle_;
  // Makes a repeated close do nothing, such as the destructor's after an explicit one.
  if (h.socket < 0) return;
  // The closing message goes out once, without waiting for the gateway's
  // own: the connection is over either way.
  if (h.ssl && !h.broken) {
    ERR_clear_error();
    (void)SSL_shutdown(h.ssl.get());
  }
  gateway_posix::dropSocket(h);
}

void GatewayConnection::interrupt() {
  std::lock_guard<std::mutex> guard(handle_->closing);
  // Shuts the socket down but leaves its number in the handle, so closing it remains the task of
  // close().
  if (handle_->socket >= 0) platform::shutdownSocket(handle_->socket);
}

bool GatewayConnection::resumed() const { return handle_->resumed; }

GatewayConnection::OpenTimes GatewayConnection::openTimes() const { return handle_->times; }

TlsSession GatewayConnection::tlsSession() const {
  const Handle& h = *handle_;
  // Plain TCP has no session, and one from a broken connection is not offered again. close() does
  // not free `ssl`, so the session can still be fetched after closing.
  if (!h.ssl || h.broken) return {};
  if (SSL_SESSION* latest = platform::latestTlsSession(h.ssl.get())) {
    // The new TlsSessionState takes over `latest` and frees it when its last holder lets go. The
    // address stored with it is what startTls compares before offering it.
    return std::make_shared<const TlsSessionState>(h.address, latest);
  }
  // A resumed TLS 1.2 session that the gateway did not renew stays good.
  return h.resumed ? h.offered : TlsSession{};
}

}  // namespace tavrin
