// The gateway connection on Windows: a libcurl connect-only handle with the
// system's own TLS (Schannel) and certificate checks. Schannel keeps its
// sessions to itself, so this side offers no session to resume.
#include <winsock2.h>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

#include "gateway.h"
#include "platform/platform.h"
#include "support/curl_error.h"

namespace tavrin {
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

struct GatewayConnection::Handle {
  CurlPtr curl;
  // Guards `socket` between close and interrupt, so that an interrupt
  // never reaches a socket number the system has given to another
  // connection.
  std::mutex closing;
  curl_socket_t socket = CURL_SOCKET_BAD;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  GatewayConnection::OpenTimes times;
};

GatewayConnection::GatewayConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

GatewayConnection::~GatewayConnection() = default;

// The socket, and the two ends of the wake-up pair curl keeps beside each
// connection it makes.
std::size_t GatewayConnection::descriptorsEach() { return 3; }

Result<std::unique_ptr<GatewayConnection>> GatewayConnection::connect(
    std::string_view host, std::string_view port, bool tls, bool lean, const TlsSession&) {
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  CURL* c = handle->curl.get();
  if (c == nullptr) return Error{"cannot create a connection handle"};
  std::string url = std::string(tls ? "https://" : "http://") + std::string(host) + ":" +
                    std::string(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errorBuffer);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The gateway is reached directly, whatever proxy the environment names.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  // The same floor as on Linux, whatever the system would still allow.
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, platform::tlsOptions());
  // The smallest curl allows; 16 KiB otherwise, for each connection.
  if (lean) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L);
  const platform::TrustedRoots roots = platform::trustedRootsFromEnvironment();
  if (!roots.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.folder.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, roots.folder.c_str());

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) {
    long systemError = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &systemError);
    Error error = curlError(code, handle->errorBuffer);
    error.kind = connectFailureKind(code, systemError, handle->errorBuffer);
    return error;
  }
  // curl's times run from the start of the transfer, in microseconds.
  curl_off_t looked = 0, connected = 0, shaken = 0;
  curl_easy_getinfo(c, CURLINFO_NAMELOOKUP_TIME_T, &looked);
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(c, CURLINFO_APPCONNECT_TIME_T, &shaken);
  handle->times.connect = std::chrono::microseconds(std::max<curl_off_t>(connected - looked, 0));
  if (tls) {
    handle->times.handshake = std::chrono::microseconds(std::max<curl_off_t>(shaken - connected, 0));
  }
  code = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &handle->socket);
  if (code != CURLE_OK || handle->socket == CURL_SOCKET_BAD) {
    return Error{"no connected socket", ErrorKind::ConnectFailed};
  }
  return std::unique_ptr<GatewayConnection>(new GatewayConnection(std::move(handle)));
}

ReadResult GatewayConnection::read(char* buffer, std::size_t size, Trace* trace) {
  if (!handle_->curl) return ReadResult{0, false, "connection closed"};
  for (;;) {
    std::size_t n = 0;
    handle_->errorBuffer[0] = '\0';
    CURLcode code = curl_easy_recv(handle_->curl.get(), buffer, size, &n);
    if (code == CURLE_OK) return ReadResult{n, true, {}};
    // Schannel reports the gateway's close without the TLS closing message
    // as a failure with no detail; it is the end of the stream, as on Linux.
    // A reset leaves its detail in the error buffer and stays a failure.
    if (code == CURLE_RECV_ERROR && handle_->errorBuffer[0] == '\0' &&
        platform::peerClosedCleanly(handle_->socket))
      return ReadResult{0, true, {}};
    if (code != CURLE_AGAIN)
      return ReadResult{0, false, curlError(code, handle_->errorBuffer).message};
    // Only now is the socket empty: TLS may have held decrypted bytes.
    if (trace != nullptr) trace->flush();
    if (waker_ != nullptr) {
      Result<bool> woken = platform::waitSocketOrWake(handle_->socket, false, *waker_);
      if (!woken) return ReadResult{0, false, woken.error().message};
      if (woken.value()) {
        waker_->drain();
        return ReadResult{0, true, {}, true};
      }
      continue;
    }
    Status waited = platform::waitSocket(handle_->socket, false);
    if (!waited) return ReadResult{0, false, waited.error().message};
  }
}

void GatewayConnection::close() {
  // Cleaning up a connect-only handle shuts TLS down with its closing
  // message, then closes the socket.
  std::lock_guard<std::mutex> guard(handle_->closing);
  handle_->curl.reset();
  handle_->socket = CURL_SOCKET_BAD;
}

void GatewayConnection::interrupt() {
  std::lock_guard<std::mutex> guard(handle_->closing);
  if (handle_->socket != CURL_SOCKET_BAD) platform::shutdownSocket(handle_->socket);
}

Status GatewayConnection::write(std::string_view data) {
  if (!handle_->curl) return Error{"connection closed"};
  while (!data.empty()) {
    std::size_t n = 0;
    handle_->errorBuffer[0] = '\0';
    CURLcode code =
        curl_easy_send(handle_->curl.get(), data.data(), data.size(), &n);
    if (code == CURLE_OK) {
      data.remove_prefix(n);
      continue;
    }
    if (code != CURLE_AGAIN) return curlError(code, handle_->errorBuffer);
    Status waited = platform::waitSocket(handle_->socket, true);
    if (!waited) return waited;
  }
  return {};
}

bool GatewayConnection::resumed() const { return false; }

GatewayConnection::OpenTimes GatewayConnection::openTimes() const { return handle_->times; }

TlsSession GatewayConnection::tlsSession() const { return {}; }

}  // namespace tavrin
