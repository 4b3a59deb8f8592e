// The one clock of loadgw: monotonic nanoseconds, for phases, timers and
// every latency it measures.
#pragma once

#include <time.h>

#include <cstdint>

namespace loadgw {

constexpr int64_t kSecond = 1'000'000'000;

inline int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

}  // namespace loadgw
