// The summary table printed at the end of a run, and the threshold lines.
#include <cstdio>

#include "fleet/report.h"

namespace tavrin::fleet {
namespace {

std::string millis(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ms);
  return text;
}

std::string millis(std::uint64_t nanos) { return millis(static_cast<double>(nanos) / 1e6); }

std::string millis(const std::optional<double>& ms) { return millis(ms.value_or(0.0)); }

}  // namespace

std::string summaryTable(const Report& report, bool tls) {
  std::string out;
  char row[256];
  std::snprintf(row, sizeof row, "%-8s %10s %10s %10s %10s %10s %10s %10s\n", "request",
                "count", "replies", "scenarios", "p50 ms", "p90 ms", "p99 ms", "max ms");
  out += row;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindTotals& f = report.requests[k];
    std::snprintf(row, sizeof row, "%-8s %10llu %10llu %10llu %10s %10s %10s %10s\n",
                  std::string(kRequestKindNames[k]).c_str(),
                  static_cast<unsigned long long>(f.count),
                  static_cast<unsigned long long>(f.replies),
                  static_cast<unsigned long long>(f.scenarioHits),
                  millis(f.addedLatencyMs[0]).c_str(), millis(f.addedLatencyMs[1]).c_str(),
                  millis(f.addedLatencyMs[2]).c_str(), millis(f.addedLatencyMs[3]).c_str());
    out += row;
  }
  // Each reply's own added latency, and how long connections took.
  std::snprintf(row, sizeof row, "\n%-14s %10s %10s %10s %10s %10s %10s\n", "latency", "count",
                "p50 ms", "p90 ms", "p99 ms", "p99.9 ms", "max ms");
  out += row;
  for (std::size_t i = 0; i < kHistograms; ++i) {
    const LatencyHistogram::Snapshot& s = report.histograms[i];
    if (s.total == 0) continue;
    std::snprintf(row, sizeof row, "%-14s %10llu %10s %10s %10s %10s %10s\n",
                  histogramName(i).c_str(), static_cast<unsigned long long>(s.total),
                  millis(s.percentile(50)).c_str(), millis(s.percentile(90)).c_str(),
                  millis(s.percentile(99)).c_str(), millis(s.percentile(99.9)).c_str(),
                  millis(s.max).c_str());
    out += row;
  }
  // What the gateway took to answer, and what broke its exchanges.
  std::snprintf(row, sizeof row, "\n%-14s %10s %10s %10s %10s %10s\n", "gateway", "count",
                "p50 ms", "p90 ms", "p99 ms", "max ms");
  out += row;
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    const LatencyHistogram::Snapshot& s = report.gateway.histograms[h];
    std::snprintf(row, sizeof row, "%-14s %10llu %10s %10s %10s %10s\n",
                  std::string(kGatewayHistogramNames[h]).c_str(),
                  static_cast<unsigned long long>(s.total), millis(s.percentile(50)).c_str(),
                  millis(s.percentile(90)).c_str(), millis(s.percentile(99)).c_str(),
                  millis(s.max).c_str());
    out += row;
  }
  out += "\ngateway checks\n";
  for (std::size_t c = 0; c < kGatewayChecks; ++c) {
    std::snprintf(row, sizeof row, "  %-18s %10llu", std::string(kGatewayCheckNames[c]).c_str(),
                  static_cast<unsigned long long>(report.gateway.checks[c]));
    out += row;
    if (static_cast<GatewayCheck>(c) == GatewayCheck::Refused && !report.gateway.refused.empty()) {
      std::string by;
      for (const auto& [result, n] : report.gateway.refused) {
        by += (by.empty() ? "" : ", ") + result + " " + std::to_string(n);
      }
      out += "  (" + by + ")";
    }
    out += "\n";
  }
  if (report.gateway.pendingAtEnd > 0) {
    std::snprintf(row, sizeof row, "  %-18s %10llu  (not judged: in flight when the fleet ended their sessions)\n",
                  "pendingAtEnd", static_cast<unsigned long long>(report.gateway.pendingAtEnd));
    out += row;
  }
  out += "\nconnections\n";
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    std::snprintf(row, sizeof row, "  %-18s %10llu\n", std::string(kOutcomeNames[o]).c_str(),
                  static_cast<unsigned long long>(report.connections[o]));
    out += row;
  }
  if (tls) {
    std::snprintf(row, sizeof row, "\ntls handshakes\n  %-18s %10llu\n  %-18s %10llu\n", "full",
                  static_cast<unsigned long long>(report.fullHandshakes), "resumed",
                  static_cast<unsigned long long>(report.resumedHandshakes));
    out += row;
  }
  if (report.overloaded.seconds > 0) {
    std::snprintf(row, sizeof row,
                  "\noverloaded %.1f s: new connections held back, the ramp reached %.1f/s\n",
                  report.overloaded.seconds, report.overloaded.rampRate);
    out += row;
  }
  std::snprintf(row, sizeof row, "\nterminals %llu, failed %llu, %.1f s\n",
                static_cast<unsigned long long>(report.terminals.total),
                static_cast<unsigned long long>(report.terminals.failed), report.seconds);
  out += row;
  return out;
}

std::string thresholdLines(const std::vector<Verdict>& verdicts) {
  std::string out;
  for (const Verdict& v : verdicts) out += v.line() + "\n";
  return out;
}

}  // namespace tavrin::fleet
