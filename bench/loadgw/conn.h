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
  bool adviceUnacknowledged = false;  // a fault left its advice without acknowledgement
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
  // Advices this gateway has not acknowledged (faults): left out, and
  // delayed with their acknowledgement not sent yet.
  long acksWithheld = 0, acksDelayed = 0;
  bool sentUndecodable = false;
};

}  // namespace loadgw
