// The stream on Windows: a libcurl connect-only handle with the system's
// own TLS (Schannel) and certificate checks, whose receive and send never
// wait. Schannel keeps its sessions to itself, so this side offers no
// session to resume.
#include <winsock2.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/curl_error.h"
#include "platform/platform.h"
#include "platform/stream.h"

namespace tavrin::platform {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Schannel reports a certificate it would not accept under one of these
// status names, which curl puts in its detail; other TLS failures name
// others.
bool namesCertificateStatus(std::string_view detail) {
  for (std::string_view status : {"SEC_E_UNTRUSTED_ROOT", "SEC_E_CERT_EXPIRED",
                                  "SEC_E_WRONG_PRINCIPAL", "SEC_E_CERT_UNKNOWN", "CERT_E_"}) {
    if (detail.find(status) != std::string_view::npos) return true;
  }
  return false;
}

// The kind of a failed connect, from curl's code, the system's error of the
// last connect attempt and the detail curl left.
ErrorKind connectFailureKind(CURLcode code, long systemError, std::string_view detail) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return ErrorKind::NameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return systemError == WSAECONNREFUSED ? ErrorKind::ConnectionRefused
                                            : ErrorKind::ConnectFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return ErrorKind::CertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_USE_SSL_FAILED:
      return namesCertificateStatus(detail) ? ErrorKind::CertificateRejected
                                            : ErrorKind::TlsHandshake;
    default:
      return ErrorKind::ConnectFailed;
  }
}

}  // namespace

struct Stream::State {
  CurlPtr curl;
  // Guards `socket` between close and interrupt, so that an interrupt
  // never reaches a socket number the system has given to another
  // connection.
  std::mutex closing;
  curl_socket_t socket = CURL_SOCKET_BAD;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  OpenTimes times;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}
Stream::~Stream() {
  if (state_) close();
}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// The socket, and the two ends of the wake-up pair curl keeps beside each
// connection it makes.
std::size_t Stream::descriptorsEach() { return 3; }

long long Stream::socket() const { return static_cast<long long>(state_->socket); }

Result<Stream> openStream(std::string_view host, std::string_view port, bool tls, bool lean,
                          const TlsSession&) {
  auto state = std::make_unique<Stream::State>();
  state->curl.reset(curl_easy_init());
  CURL* c = state->curl.get();
  if (c == nullptr) return Error{"cannot create a connection handle"};
  std::string url = std::string(tls ? "https://" : "http://") + std::string(host) + ":" +
                    std::string(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, state->errorBuffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The gateway is reached directly, whatever proxy the environment names.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  // The same floor as on Linux, whatever the system would still allow.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, tlsOptions());
  // The smallest curl allows; 16 KiB otherwise, for each connection.
  if (lean) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L);
  const TrustedRoots roots = trustedRootsFromEnvironment();
  if (!roots.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.folder.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, roots.folder.c_str());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    long systemError = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &systemError);
    Error error = curlError(code, state->errorBuffer);
    error.kind = connectFailureKind(code, systemError, state->errorBuffer);
    return error;
  }
  // curl's times run from the start of the transfer, in microseconds.
  curl_off_t looked = 0, connected = 0, shaken = 0;
  curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &looked);
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &shaken);
  state->times.connect = std::chrono::microseconds(std::max<curl_off_t>(connected - looked, 0));
  if (tls) {
    state->times.handshake = std::chrono::microseconds(std::max<curl_off_t>(shaken - connected, 0));
  }
  code = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &state->socket);
  if (code != CURLE_OK || state->socket == CURL_SOCKET_BAD) {
    return Error{"no connected socket", ErrorKind::ConnectFailed};
  }
  return Stream(std::move(state));
}

IoResult Stream::read(char* buffer, std::size_t size) {
  State& s = *state_;
  if (!s.curl) return IoResult::failed("connection closed");
  std::size_t n = 0;
  s.errorBuffer[0] = '\0';
  const CURLcode code = curl_easy_recv(s.curl.get(), buffer, size, &n);
  // Nothing received without a failure is the gateway's close.
  if (code == CURLE_OK && n > 0) {
    // The system keeps no receive time stamps for a program to read: the
    // bytes arrived no later than now, and how much earlier is the lag of
    // whoever came to read them (docs/fleet.md).
    IoResult read = IoResult::done(n);
    read.received = systemClockNow();
    return read;
  }
  if (code == CURLE_OK) return IoResult::end();
  if (code == CURLE_AGAIN) return IoResult::wantRead();
  // Schannel reports the gateway's close without the TLS closing message
  // as a failure with no detail; it is the end of the stream, as on Linux.
  // A reset leaves its detail in the error buffer and stays a failure.
  if (code == CURLE_RECV_ERROR && s.errorBuffer[0] == '\0' && peerClosedCleanly(s.socket)) {
    return IoResult::end();
  }
  return IoResult::failed(curlError(code, s.errorBuffer).message);
}

IoResult Stream::write(const char* data, std::size_t size) {
  State& s = *state_;
  if (!s.curl) return IoResult::failed("connection closed");
  std::size_t n = 0;
  s.errorBuffer[0] = '\0';
  const CURLcode code = curl_easy_send(s.curl.get(), data, size, &n);
  if (code == CURLE_OK) return IoResult::done(n);
  if (code == CURLE_AGAIN) return IoResult::wantWrite();
  return IoResult::failed(curlError(code, s.errorBuffer).message);
}

void Stream::close() {
  // Cleaning up a connect-only handle shuts TLS down with its closing
  // message, then closes the socket.
  std::lock_guard<std::mutex> guard(state_->closing);
  state_->curl.reset();
  state_->socket = CURL_SOCKET_BAD;
}

void Stream::interrupt() {
  std::lock_guard<std::mutex> guard(state_->closing);
  if (state_->socket != CURL_SOCKET_BAD) shutdownSocket(state_->socket);
}

bool Stream::resumed() const { return false; }

OpenTimes Stream::openTimes() const { return state_->times; }

TlsSession Stream::tlsSession() const { return {}; }

}  // namespace tavrin::platform
