// Figures a fleet keeps of its terminals' sessions: requests and replies
// by request type, behaviour-scenario hits, the latency each terminal adds
// to a request and to each of its replies beyond the pauses it must make,
// and how long connections took to open. Every counter may be updated from
// any session's thread and read at any time; a single terminal program
// keeps none.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway_checks.h"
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

// What the fleet's terminals found of the gateway (gateway_checks.h): its
// reply times, the checks by kind, the advices waiting for their
// acknowledgement, and the first examples. Counters and histograms take
// no lock; the examples and the refusals by result are kept under `lock`,
// taken only while an example is still wanted or for a refusal.
struct GatewayFigures {
  // The examples kept, the most of a message's text each keeps, and the
  // refusals' result values kept apart (the rest add up under kOtherResult).
  static constexpr std::size_t kExamples = 20;
  static constexpr std::size_t kExampleText = 2048;
  static constexpr std::size_t kResults = 16;
  static constexpr std::string_view kOtherResult = "(other)";

  struct Example {
    GatewayCheck check = GatewayCheck::Unacknowledged;
    std::string tid;
    std::string id;
    std::int64_t at = 0;  // ns since the system clock's epoch
    std::optional<std::int64_t> nanos;
    std::optional<std::string> message;  // its token hidden, cut to kExampleText
  };

  std::chrono::nanoseconds ackTimeout{std::chrono::seconds(30)};
  // When the run began, in ns since the system clock's epoch; 0 before.
  std::atomic<std::int64_t> startedAt{0};
  std::array<LatencyHistogram, kGatewayHistograms> reply;
  std::array<std::atomic<std::uint64_t>, kGatewayChecks> checks{};
  std::atomic<std::int64_t> pending{0};
  std::atomic<std::uint64_t> notJudged{0};
  std::atomic<bool> examplesFull{false};
  mutable std::mutex lock;
  std::vector<Example> examples;
  std::vector<std::pair<std::string, std::uint64_t>> refused;  // by result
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
  GatewayFigures gateway;
};

// One terminal's own figures, for its entry in the report, and its judge
// of the gateway, which only the terminal's session uses.
struct TerminalFigures {
  std::array<std::atomic<std::uint64_t>, kRequestKinds> requests{};
  std::atomic<std::uint64_t> errors{0};
  std::string_view tid;
  GatewayJudge gateway;
};

}  // namespace tavrin
