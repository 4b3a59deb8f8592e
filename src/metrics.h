// Figures a fleet keeps of its terminals' sessions: requests and replies
// by request type, behaviour-scenario hits, the latency each terminal adds
// to a request and to each of its replies beyond the pauses it must make,
// and how long connections took to open. Every counter may be updated from
// any session's thread and read at any time; a single terminal program
// keeps none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "request_kind.h"
#include "support/histogram.h"

namespace tavrin {

struct KindFigures {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> replies{0};
  std::array<std::atomic<std::uint64_t>, kReplyKinds> repliesOf{};  // acks, advices
  std::atomic<std::uint64_t> scenarioHits{0};
  // Over the whole of each request.
  LatencyHistogram addedLatency;
  // Until its acknowledgement and until its advice went out.
  std::array<LatencyHistogram, kReplyKinds> replyLatency;
};

// The fleet's figures, summed over its terminals.
struct FleetFigures {
  explicit FleetFigures(std::size_t scenarioRules = 0)
      : rules(scenarioRules), ruleHits(new std::atomic<std::uint64_t>[scenarioRules]()) {}

  std::array<KindFigures, kRequestKinds> kinds;
  std::atomic<std::uint64_t> errors{0};
  // TCP connects that succeeded, and TLS handshakes: full and resumed.
  LatencyHistogram connect;
  std::array<LatencyHistogram, 2> handshake;
  // Hits of each configured scenario rule, by its position from 1.
  std::size_t rules;
  std::unique_ptr<std::atomic<std::uint64_t>[]> ruleHits;
};

// One terminal's own figures, for its entry in the report.
struct TerminalFigures {
  std::array<std::atomic<std::uint64_t>, kRequestKinds> requests{};
  std::atomic<std::uint64_t> errors{0};
};

}  // namespace tavrin
