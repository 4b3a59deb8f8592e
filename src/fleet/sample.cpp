/*
 * Copies a running fleet's counters and histograms into a plain Sample that outputs can format
 * without reading the fleet again. It goes over the terminals first, then the fleet's shared
 * figures, the gateway's, the overload and the process. Values are read one after another while
 * terminals go on counting, so a live sample is not one instant. A Sample may be passed in again,
 * so old values must be reset or overwritten.
 */
#include "fleet/sample.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace tavrin::fleet {

// Down and Done share 3, the slot of "down" in kTerminalStateNames; the indexes must follow that
// array's order.
std::size_t stateOf(Phase phase) {
  switch (phase) {
    case Phase::Waiting: return 0;
    case Phase::Connecting: return 1;
    case Phase::Up: return 2;
    case Phase::Down:
    case Phase::Done: break;
  }
  return 3;
}

// The reply histograms run kind by kind, each with its replies in turn: with two of them, index 2
// gives 2 / 2 = 1 and 2 % 2 = 0, REFUND.ack. Sample::histogram reads the same layout, so both
// change together. index must be below kHistograms.
std::string histogramName(std::size_t index) {
  if (index == kReplyHistograms) return "connect";
  if (index == kReplyHistograms + 1) return "tls.handshake";
  return std::string(kRequestKindNames[index / kReplyKinds]) + "." +
         std::string(kReplyKindNames[index % kReplyKinds]);
}

LatencyHistogram::Snapshot Sample::histogram(std::size_t index) const {
  if (index == kReplyHistograms) return connect;
  if (index == kReplyHistograms + 1) {
    LatencyHistogram::Snapshot both = handshake[0];
    both.add(handshake[1]);
    return both;
  }
  return kinds[index / kReplyKinds].reply[index % kReplyKinds];
}

std::string shardText(const Options& options) {
  return std::to_string(options.shardIndex) + "/" + std::to_string(options.shardCount);
}

double secondsBetween(SampleClock::time_point a, SampleClock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

namespace {

void takeGateway(const GatewayFigures& g, GatewaySample& s) {
  s.ackTimeoutSeconds = std::chrono::duration<double>(g.ackTimeout).count();
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) g.reply[h].snapshotInto(s.reply[h]);
  for (std::size_t c = 0; c < kGatewayChecks; ++c) s.checks[c] = g.checks[c].load();
  // Each advice is counted in and out by its own terminal: never below 0.
  s.pending = static_cast<std::uint64_t>(std::max<std::int64_t>(0, g.pending.load()));
  s.notJudged = g.notJudged.load();
  const std::int64_t started = g.startedAt.load();
  // refused and examples are not atomics, so they are copied under the lock. The checks were
  // loaded before it, so refused can already be a little ahead of them.
  std::lock_guard<std::mutex> guard(g.lock);
  s.refused = g.refused;
  // In a reused sample resize keeps the strings already allocated, but also their old values, so
  // each field is assigned below and seconds is reset first.
  s.examples.resize(g.examples.size());
  for (std::size_t i = 0; i < g.examples.size(); ++i) {
    const GatewayFigures::Example& from = g.examples[i];
    GatewayExample& e = s.examples[i];
    e.check = from.check;
    e.tid = from.tid;
    e.id = from.id;
    // Nanoseconds to milliseconds, rounded, then to seconds: 1'250'400'000 becomes 1250.4, 1250
    // and 1.25. An example stamped before the start counts as 0.
    e.t = std::round(static_cast<double>(std::max<std::int64_t>(0, from.at - started)) / 1e6) / 1e3;
    e.seconds.reset();
    if (from.nanos) e.seconds = static_cast<double>(*from.nanos) / 1e9;
    e.message = from.message;
  }
}

}  // namespace

Sample takeSample(const FleetRun& fleet, Sampled what) {
  Sample s;
  takeSample(fleet, s, what);
  return s;
}

void takeSample(const FleetRun& fleet, Sample& s, Sampled what) {
  s.at = SampleClock::now();
  s.states = {};
  s.terminals = fleet.terminals.size();
  s.connected = 0;
  s.failed = 0;
  s.perTerminal.clear();
  if (what == Sampled::WithTerminals) s.perTerminal.reserve(fleet.terminals.size());
  for (const auto& t : fleet.terminals) {
    // The phase first: a terminal's own fields are its to write until it
    // is done, and read only after.
    const Phase phase = t->phase.load();
    ++s.states[stateOf(phase)];
    const bool done = phase == Phase::Done;
    // A terminal that connected and still failed is counted in both, so connected and failed can
    // add up to more than terminals.
    if (done && t->connections > 0) ++s.connected;
    if (failedTerminal(*t)) ++s.failed;
    if (what != Sampled::WithTerminals) continue;
    TerminalRow& end = s.perTerminal.emplace_back();
    end.tid = t->identity.Tid;
    end.connectedSeconds = done ? std::chrono::duration<double>(t->connected).count() : 0.0;
    end.connections = done ? t->connections : 0;
    for (std::size_t k = 0; k < kRequestKinds; ++k) end.requests[k] = t->figures.requests[k].load();
    end.errors = t->figures.errors.load();
    end.ended = endedText(*t);
  }
  const FleetFigures& figures = fleet.figures;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindFigures& f = figures.kinds[k];
    KindSample& kind = s.kinds[k];
    kind.requests = f.requests.load();
    kind.replies = f.replies.load();
    for (std::size_t r = 0; r < kReplyKinds; ++r) {
      kind.repliesOf[r] = f.repliesOf[r].load();
      f.replyLatency[r].snapshotInto(kind.reply[r]);
    }
    kind.scenarioHits = f.scenarioHits.load();
    f.addedLatency.snapshotInto(kind.added);
  }
  figures.connect.snapshotInto(s.connect);
  for (std::size_t h = 0; h < s.handshake.size(); ++h) figures.handshake[h].snapshotInto(s.handshake[h]);
  for (std::size_t o = 0; o < kOutcomes; ++o) s.outcomes[o] = fleet.outcomes[o].load();
  s.fullHandshakes = fleet.fullHandshakes.load();
  s.resumedHandshakes = fleet.resumedHandshakes.load();
  s.errors = figures.errors.load();
  s.ruleHits.resize(figures.rules);
  for (std::size_t r = 0; r < figures.rules; ++r) s.ruleHits[r] = figures.ruleHits[r].load();
  fleet.loopLag.snapshotInto(s.loopLag);
  takeGateway(figures.gateway, s.gateway);
  s.overloaded.seconds =
      std::chrono::duration<double>(SampleClock::duration(fleet.overloaded.behind.load())).count();
  s.overloaded.now = fleet.overloaded.holding.load();
  const std::uint64_t turns = fleet.rampTurns.load();
  const SampleClock::time_point last{SampleClock::duration(fleet.lastRampTurn.load())};
  // The first turn is left out of the count: 11 turns with the last 2 s after the start give 10 /
  // 2 = 5 a second. The two conditions keep turns - 1 from wrapping round and the divisor above
  // zero.
  s.overloaded.rampRate =
      turns >= 2 && last > fleet.started
          ? static_cast<double>(turns - 1) / secondsBetween(fleet.started, last)
          : 0.0;
  s.process = platform::processFigures(what == Sampled::ForMetrics);
}

}  // namespace tavrin::fleet
