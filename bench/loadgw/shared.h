// What the event loops and the coordinating main thread share: the phase
// every loop is in, the times that decide which completions count, and the
// running totals the coordinator decides on. Counters are relaxed atomics;
// the loops' own figures stay in their Stats.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>

#include <openssl/ssl.h>

#include "options.h"

namespace loadgw {

enum Phase : int { kRamp, kPaying, kDraining, kDone };

struct Shared {
  const Options& options;
  SSL_CTX* tls = nullptr;
  int coordinator = -1;  // eventfd: a loop has news for the coordinator
  int64_t pauseNs = 0;
  int64_t thinkNs = 0;
  std::atomic<int> phase{kRamp};
  std::atomic<int64_t> phaseStart{0}, steadyFrom{0}, windowEnd{0}, allUpAt{0};
  std::atomic<long> authenticated{0}, open{0}, completed{0}, paysSent{0}, outstanding{0};
  std::atomic<long> auths{0};  // AUTHs in all, reconnections included
  std::atomic<long> undecodableSent{0}, unknownTypesSent{0};  // faults, by connection

  explicit Shared(const Options& o) : options(o) {}
  void notify() const {
    const uint64_t one = 1;
    (void)!write(coordinator, &one, sizeof one);
  }
};

}  // namespace loadgw
