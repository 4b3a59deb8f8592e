// One terminal's connection as an event loop keeps it: the socket and TLS
// session, the bytes on their way in and out, and the payment in flight
// with the one before it (whose replies may still come, late).
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "message_stream.h"

namespace loadgw {

struct Payment {
  std::string id;
  int64_t sentAt = 0;
  bool active = false, acked = false, advised = false;
};

struct Conn {
  int fd = -1;
  uint32_t gen = 0;
  SSL* ssl = nullptr;
  enum State : uint8_t { kFree, kHandshake, kOpen } state = kFree;
  bool authenticated = false, closing = false, writeArmed = false, sslWantsWrite = false;
  bool payUnwritten = false, payScheduled = false;
  int64_t arrival = 0;  // when the bytes last received reached the kernel
  bench::MessageStream in;
  std::string out;
  Payment cur, prev;
};

}  // namespace loadgw
