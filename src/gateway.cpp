#include "gateway.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/platform.h"
#include "support/curl_error.h"
#include "support/url.h"

namespace tavrin {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// A port is a decimal number from 1 to 65535. Anything else would either be
// read by curl as part of a URL (a path, credentials, another host) or, when
// empty, stand for the scheme's default port instead of failing.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    value = value * 10 + static_cast<unsigned>(ch - '0');
  }
  return value >= 1 && value <= 65535;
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
};

GatewayConnection::GatewayConnection(std::unique_ptr<Handle> handle)
    : handle_(std::move(handle)) {}

GatewayConnection::~GatewayConnection() = default;

Result<std::unique_ptr<GatewayConnection>> GatewayConnection::open(
    std::string_view host, std::string_view port, bool tls, bool lean) {
  std::string address = std::string(host) + ":" + std::string(port);
  if (url::hostProblem(host)) return Error{"dial tcp " + address + ": invalid host"};
  if (!validPort(port)) return Error{"dial tcp " + address + ": invalid port"};
  auto handle = std::make_unique<Handle>();
  handle->curl.reset(curl_easy_init());
  CURL* c = handle->curl.get();
  if (c == nullptr) return Error{"cannot create a connection handle"};
  std::string url = (tls ? "https://" : "http://") + address;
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
  curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, platform::tlsOptions());
  // The smallest curl allows; 16 KiB otherwise, for each connection.
  if (lean) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L);
  if (!(tls && lean && platform::useSharedTrustStore(c))) {
    const platform::TrustedRoots roots = platform::trustedRootsFromEnvironment();
    if (!roots.file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, roots.file.c_str());
    if (!roots.folder.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, roots.folder.c_str());
  }

  CURLcode code = curl_easy_perform(c);
  if (code != CURLE_OK) return curlError(code, handle->errorBuffer);
  code = curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &handle->socket);
  if (code != CURLE_OK || handle->socket == CURL_SOCKET_BAD)
    return Error{"no connected socket"};
  return std::unique_ptr<GatewayConnection>(
      new GatewayConnection(std::move(handle)));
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

}  // namespace tavrin
