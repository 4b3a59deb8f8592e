/*
 * Turns samples into the figures a run reports. A pair of samples gives one entry of the time
 * series, and the last sample gives the totals of the report. The thresholds are then checked
 * against named figures drawn from that report, and the exit status is read from the report alone.
 * Nothing here keeps state between calls, so the caller has to store the series and the verdicts
 * in the report itself.
 */
#include "fleet/report.h"

#include <algorithm>
#include <cmath>

namespace tavrin::fleet {
namespace {

double ms(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e6; }

// 1.23456 s becomes 1.235, which keeps long fractions out of the series.
double roundedToMillis(double seconds) { return std::round(seconds * 1000) / 1000; }

}  // namespace

LatencyFigures latencyFigures(const LatencyHistogram::Snapshot& s) {
  // All figures stay unset, so that no samples can be told apart from a latency of zero.
  if (s.total == 0) return {};
  return {ms(s.percentile(50)), ms(s.percentile(90)), ms(s.percentile(99)),
          ms(s.percentile(99.9)), ms(s.max)};
}

SeriesEntry seriesEntry(const Sample& from, const Sample& to, SampleClock::time_point started) {
  // Keeps the rates finite when both samples have the same time. 500 more requests over 2 s give a
  // rate of 250.
  const double span = std::max(secondsBetween(from.at, to.at), 1e-9);
  auto rate = [span](std::uint64_t before, std::uint64_t after) {
    // The counters are unsigned, so `to` must be the later sample: a smaller later count would
    // wrap to a huge rate.
    return static_cast<double>(after - before) / span;
  };
  SeriesEntry e;
  e.t = roundedToMillis(secondsBetween(started, to.at));
  for (std::size_t i = 0; i < kTerminalStates; ++i) e.terminals[i] = to.states[i];
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    e.requests[k] = rate(from.kinds[k].requests, to.kinds[k].requests);
  }
  // Each reply type names the request kind and the reply it counts, which together find its
  // counter in the sample.
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    const auto k = static_cast<std::size_t>(kReplyTypes[r].request);
    const auto reply = static_cast<std::size_t>(kReplyTypes[r].reply);
    e.replies[r] = rate(from.kinds[k].repliesOf[reply], to.kinds[k].repliesOf[reply]);
  }
  // One flat index covers every kind and reply: the quotient is the request kind, the remainder
  // the reply. If there were 3 reply kinds, index 7 would be kind 2, reply 1.
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    const LatencyHistogram::Snapshot d =
        to.kinds[i / kReplyKinds].reply[i % kReplyKinds].since(
            from.kinds[i / kReplyKinds].reply[i % kReplyKinds]);
    // Leaves the entry unset for an interval without such replies, instead of showing 0 ms.
    if (d.total == 0) continue;
    e.latency[i] = std::array<double, 3>{ms(d.percentile(50)), ms(d.percentile(90)),
                                         ms(d.percentile(99))};
  }
  // Outcomes and errors are counts within the interval, not rates, so they add up over the series.
  for (std::size_t o = 0; o < kOutcomes; ++o) e.outcomes[o] = to.outcomes[o] - from.outcomes[o];
  e.errors = to.errors - from.errors;
  e.cpu = roundedToMillis(to.process.cpuSeconds - from.process.cpuSeconds);
  e.rss = to.process.residentBytes;
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    const LatencyHistogram::Snapshot d = to.gateway.reply[h].since(from.gateway.reply[h]);
    if (d.total == 0) continue;
    e.gateway.reply[h] = std::array<double, 3>{ms(d.percentile(50)), ms(d.percentile(90)),
                                               ms(d.percentile(99))};
  }
  for (std::size_t c = 0; c < kGatewayChecks; ++c) {
    e.gateway.checks[c] = to.gateway.checks[c] - from.gateway.checks[c];
  }
  // A level at the interval's end, like the terminal states and the resident memory, so no
  // difference is taken.
  e.gateway.pending = to.gateway.pending;
  return e;
}

Report reportOf(const Sample& end, double seconds) {
  Report r;
  r.terminals = {end.terminals, end.connected, end.failed};
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindSample& kind = end.kinds[k];
    const LatencyHistogram::Snapshot& added = kind.added;
    r.requests[k] = {kind.requests, kind.replies, kind.scenarioHits,
                     {ms(added.percentile(50)), ms(added.percentile(90)),
                      ms(added.percentile(99)), ms(added.max)}};
  }
  r.connections = end.outcomes;
  r.fullHandshakes = end.fullHandshakes;
  r.resumedHandshakes = end.resumedHandshakes;
  r.loopLagMs = {ms(end.loopLag.percentile(50)), ms(end.loopLag.percentile(99)),
                 ms(end.loopLag.max)};
  // The held time is kept to the millisecond and the pace to a tenth: 41.27 becomes 41.3.
  r.overloaded = {std::round(end.overloaded.seconds * 1000) / 1000,
                  std::round(end.overloaded.rampRate * 10) / 10};
  r.errors = end.errors;
  r.seconds = seconds;
  r.perTerminal = end.perTerminal;
  // Filled by the same index that histogramName takes, which runFigures relies on to pair names
  // with histograms.
  for (std::size_t i = 0; i < kHistograms; ++i) r.histograms[i] = end.histogram(i);
  const GatewaySample& g = end.gateway;
  r.gateway.ackTimeoutSeconds = g.ackTimeoutSeconds;
  r.gateway.histograms = g.reply;
  r.gateway.checks = g.checks;
  r.gateway.refused = g.refused;
  // Taken from the count of those not judged, not from the sample's pending level that the series
  // uses.
  r.gateway.pendingAtEnd = g.notJudged;
  r.gateway.examples = g.examples;
  return r;
}

RunFigures runFigures(const Report& report) {
  RunFigures f;
  for (std::size_t i = 0; i < kHistograms; ++i) {
    f.histograms.emplace_back(histogramName(i), report.histograms[i]);
  }
  f.errors = report.errors;
  f.overloadedSeconds = report.overloaded.seconds;
  f.failed = report.terminals.failed;
  f.terminals = report.terminals.total;
  for (std::size_t k = 0; k < kRequestKinds; ++k) f.requests[k] = report.requests[k].count;
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    // The prefix keeps the gateway's histograms apart from the terminals' in the one list of
    // names.
    f.histograms.emplace_back("gateway." + std::string(kGatewayHistogramNames[h]),
                              report.gateway.histograms[h]);
  }
  f.gatewayChecks = report.gateway.checks;
  return f;
}

std::vector<Verdict> verdictsOf(const std::vector<Threshold>& thresholds, const Report& report) {
  std::vector<Verdict> verdicts;
  // Returns before the figures are built, which would copy every histogram for nothing.
  if (thresholds.empty()) return verdicts;
  const RunFigures figures = runFigures(report);
  for (const Threshold& t : thresholds) verdicts.push_back(check(t, figures));
  return verdicts;
}

int exitStatus(const Report& report) {
  // Failed terminals come first: a run with both a failed terminal and a failed threshold gives 1,
  // not 3. The verdicts must already be in the report, since reportOf leaves them empty and an
  // empty list passes.
  if (report.terminals.failed > 0) return 1;
  for (const Verdict& v : report.thresholds) {
    if (!v.ok) return 3;
  }
  return 0;
}

}  // namespace tavrin::fleet
