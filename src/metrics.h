// Figures a fleet keeps of its terminals' sessions: requests and replies
// by request type, behaviour-scenario hits, and the latency each terminal
// adds to a request beyond the pauses it must make. Every counter may be
// updated from any session's thread and read at any time; a single
// terminal program keeps none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "request_kind.h"
#include "support/histogram.h"

namespace tavrin {

struct KindFigures {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> scenarioHits{0};
  LatencyHistogram addedLatency;
};

// The fleet's figures, summed over its terminals.
struct FleetFigures {
  std::array<KindFigures, kRequestKinds> kinds;
  std::atomic<std::uint64_t> errors{0};
};

// One terminal's own figures, for its entry in the report.
struct TerminalFigures {
  std::array<std::atomic<std::uint64_t>, kRequestKinds> requests{};
  std::atomic<std::uint64_t> errors{0};
};

}  // namespace tavrin
