// Linux's stream inside: a non-blocking socket and over it, for TLS, an
// OpenSSL client of the process's one configuration. For the stream's own
// files only.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/stream.h"

namespace tavrin::platform {

// A session and the peer ("host:port") that gave it, which alone may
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

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

struct Stream::State {
  ~State();

  // Guards `socket` between close and interrupt, so that an interrupt
  // never reaches a socket number the system has given to another
  // connection.
  std::mutex closing;
  int socket = -1;
  SslPtr ssl;             // null for plain TCP
  std::string address;    // "host:port", the peer its sessions belong to
  std::string name;       // the host without brackets, as resolved and verified
  std::string port;
  TlsSession offered;     // the session the open was asked to resume
  bool resumed = false;
  OpenTimes times;
  // With TLS: when the bytes of the latest socket read that returned any
  // reached this machine (the kernel's stamp; receive_stamps_posix.h).
  std::int64_t received = 0;
  // After a TLS failure nothing more may be sent, not even the closing
  // message, and the session is not worth resuming.
  bool broken = false;
};

// Closes the state's socket, if any.
void dropSocket(Stream::State& s);

// The reason OpenSSL gave for its latest failure, or `otherwise`.
std::string tlsReason(const char* otherwise);

}  // namespace tavrin::platform
