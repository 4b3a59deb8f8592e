// The fleet's read model: one sample of a running fleet, gathered in one
// place (takeSample) from the counters and histograms the terminals update,
// and the names every output shows its figures by. The outputs only format
// a sample or the difference of two:
//
//   the status line          progress.cpp     two samples, a second (or 10) apart
//   GET /api/status          status_json.cpp  the totals, and a second's difference
//   the report's series      report.cpp       the difference over an -interval
//   GET /metrics             metrics_text.cpp one sample, taken for the scrape
//   summary, JSON and HTML   report.h         the run's last sample as a Report
//   reports, thresholds
//
// A figure enters the sample here, once; each output then adds the line
// that shows it (docs/architecture.md, "Where to add").
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fleet/runner.h"
#include "gateway_checks.h"
#include "platform/platform.h"
#include "request_kind.h"
#include "support/histogram.h"

namespace tavrin::fleet {

using SampleClock = std::chrono::steady_clock;

// Terminals by state, each counted once, adding up to the fleet: waiting
// for its first turn (or for -start-at), connecting, up, and down (between
// two connections, or done).
inline constexpr std::size_t kTerminalStates = 4;
inline constexpr std::array<std::string_view, kTerminalStates> kTerminalStateNames = {
    "waiting", "connecting", "up", "down"};
std::size_t stateOf(Phase phase);

// The reply histograms in the report's order: PAY.ack, PAY.advice,
// REFUND.ack, ... IRIS.advice; then every latency histogram of the report:
// those, "connect" and "tls.handshake" (full and resumed together).
inline constexpr std::size_t kReplyHistograms = kRequestKinds * kReplyKinds;
inline constexpr std::size_t kHistograms = kReplyHistograms + 2;
std::string histogramName(std::size_t index);

// One request type's figures over the fleet.
struct KindSample {
  std::uint64_t requests = 0;
  std::uint64_t replies = 0;
  std::array<std::uint64_t, kReplyKinds> repliesOf{};  // acks, advices
  std::uint64_t scenarioHits = 0;
  LatencyHistogram::Snapshot added;                      // over the whole request
  std::array<LatencyHistogram::Snapshot, kReplyKinds> reply;  // until each reply
};

// How one terminal's run went, for the report's perTerminal.
struct TerminalRow {
  std::string tid;
  double connectedSeconds = 0;
  std::uint64_t connections = 0;
  std::array<std::uint64_t, kRequestKinds> requests{};
  std::uint64_t errors = 0;
  std::string ended;
};

// An example of a gateway check, as every output shows it.
struct GatewayExample {
  GatewayCheck check = GatewayCheck::Unacknowledged;
  std::string tid;
  std::string id;
  double t = 0;                   // seconds since the run began
  std::optional<double> seconds;  // the check's own time
  std::optional<std::string> message;
};

// What the terminals found of the gateway (docs/fleet.md, "Judging the
// gateway"): reply times by exchange and the recovery time, the checks by
// kind, the advices waiting for their acknowledgement, the refusals by
// result, and the first examples.
struct GatewaySample {
  double ackTimeoutSeconds = 30;
  std::array<LatencyHistogram::Snapshot, kGatewayHistograms> reply;
  std::array<std::uint64_t, kGatewayChecks> checks{};
  std::uint64_t pending = 0;
  std::uint64_t notJudged = 0;  // waiting when the terminal's side ended a session
  std::vector<std::pair<std::string, std::uint64_t>> refused;
  std::vector<GatewayExample> examples;
};

// How long the fleet was overloaded (the seconds its loops were behind:
// OverloadWatch), whether its ramp is held now, and the pace its first
// connections reached: a second, from the run's start to the last first
// connection's turn (0 before two).
struct OverloadSample {
  double seconds = 0;
  bool now = false;
  double rampRate = 0;
};

struct Sample {
  SampleClock::time_point at;
  std::array<std::size_t, kTerminalStates> states{};
  std::size_t terminals = 0;
  std::size_t connected = 0;  // done, having connected at least once
  std::size_t failed = 0;     // failedTerminal(): still running counts too
  std::array<KindSample, kRequestKinds> kinds;
  LatencyHistogram::Snapshot connect;
  std::array<LatencyHistogram::Snapshot, 2> handshake;  // full, resumed
  std::array<std::uint64_t, kOutcomes> outcomes{};
  std::uint64_t fullHandshakes = 0;
  std::uint64_t resumedHandshakes = 0;
  std::uint64_t errors = 0;
  std::vector<std::uint64_t> ruleHits;  // by scenario rule, from rule 1
  LatencyHistogram::Snapshot loopLag;
  GatewaySample gateway;
  OverloadSample overloaded;
  platform::ProcessFigures process;
  // Each terminal's end, in the fleet's order: only in a sample taken
  // with Sampled::WithTerminals (at the end of a run).
  std::vector<TerminalRow> perTerminal;

  // The report's histogram `index` (see histogramName).
  LatencyHistogram::Snapshot histogram(std::size_t index) const;
};

// What a sample reads beside the figures: each terminal's row (for the
// report), or the process's open descriptors (for a metrics scrape: a
// listing that costs milliseconds of CPU at thousands of connections).
enum class Sampled { Figures, WithTerminals, ForMetrics };

// Reads the fleet's figures now, from any thread, without a lock: the
// terminals' counters are atomics, and what a terminal writes for itself
// is read only once it is done.
Sample takeSample(const FleetRun& fleet, Sampled what = Sampled::Figures);
// The same into `into`, reusing its storage (a megabyte of buckets), so
// that sampling again allocates nothing.
void takeSample(const FleetRun& fleet, Sample& into, Sampled what = Sampled::Figures);

// "K/N", the fleet's shard.
std::string shardText(const Options& options);

// Seconds from `a` to `b`.
double secondsBetween(SampleClock::time_point a, SampleClock::time_point b);

}  // namespace tavrin::fleet
