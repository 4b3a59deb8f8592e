#include "fleet/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "fleet/live.h"
#include "platform/platform.h"

namespace tavrin::fleet {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::ordered_json;

std::string millis(std::uint64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(nanos) / 1e6);
  return text;
}

double ms(std::uint64_t nanos) { return static_cast<double>(nanos) / 1e6; }

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::array<std::size_t, 5> phases(const FleetRun& fleet) {
  std::array<std::size_t, 5> counts{};
  for (const auto& t : fleet.terminals) ++counts[static_cast<std::size_t>(t->phase.load())];
  return counts;
}

}  // namespace

Progress::Progress(const FleetRun& fleet)
    : fleet_(fleet),
      terminal_(platform::stderrIsTerminal()),
      interval_(terminal_ ? std::chrono::seconds(1) : std::chrono::seconds(10)),
      due_(Clock::now() + interval_),
      last_(Clock::now()) {}

std::string Progress::line() {
  const auto now = Clock::now();
  const double span = std::max(seconds(now - last_), 1e-9);
  last_ = now;
  auto p = phases(fleet_);
  std::string text = "terminals: " + std::to_string(p[static_cast<std::size_t>(Phase::Up)]) +
                     " up, " +
                     std::to_string(p[static_cast<std::size_t>(Phase::Connecting)] +
                                    p[static_cast<std::size_t>(Phase::Waiting)]) +
                     " connecting, " +
                     std::to_string(p[static_cast<std::size_t>(Phase::Down)] +
                                    p[static_cast<std::size_t>(Phase::Done)]) +
                     " down | requests/s:";
  std::uint64_t replies = 0;
  LatencyHistogram::Snapshot interval;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindFigures& f = fleet_.figures.kinds[k];
    std::uint64_t requests = f.requests.load();
    std::uint64_t sent = f.replies.load();
    char rate[32];
    std::snprintf(rate, sizeof rate, " %s %.0f", std::string(kRequestKindNames[k]).c_str(),
                  static_cast<double>(requests - requests_[k]) / span);
    text += rate;
    replies += sent - replies_[k];
    requests_[k] = requests;
    replies_[k] = sent;
    LatencyHistogram::Snapshot now = f.addedLatency.snapshot();
    LatencyHistogram::Snapshot d = now.since(latency_[k]);
    latency_[k] = now;
    interval.add(d);
  }
  char tail[160];
  std::snprintf(tail, sizeof tail, " | replies/s %.0f | added p50 %s ms p99 %s ms | errors %llu",
                static_cast<double>(replies) / span, millis(interval.percentile(50)).c_str(),
                millis(interval.percentile(99)).c_str(),
                static_cast<unsigned long long>(fleet_.figures.errors.load()));
  return text + tail;
}

void Progress::tick() {
  std::string text = line();
  if (terminal_) {
    platform::writeStderr("\r" + text + "\x1b[K");
  } else {
    platform::writeStderr(text + "\n");
  }
  written_ = true;
  due_ = Clock::now() + interval_;
}

void Progress::finish() {
  if (terminal_ && written_) platform::writeStderr("\n");
}

std::string summaryTable(const FleetRun& fleet) {
  std::string out;
  char row[256];
  std::snprintf(row, sizeof row, "%-8s %10s %10s %10s %10s %10s %10s %10s\n", "request",
                "count", "replies", "scenarios", "p50 ms", "p90 ms", "p99 ms", "max ms");
  out += row;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindFigures& f = fleet.figures.kinds[k];
    LatencyHistogram::Snapshot s = f.addedLatency.snapshot();
    std::snprintf(row, sizeof row, "%-8s %10llu %10llu %10llu %10s %10s %10s %10s\n",
                  std::string(kRequestKindNames[k]).c_str(),
                  static_cast<unsigned long long>(f.requests.load()),
                  static_cast<unsigned long long>(f.replies.load()),
                  static_cast<unsigned long long>(f.scenarioHits.load()),
                  millis(s.percentile(50)).c_str(), millis(s.percentile(90)).c_str(),
                  millis(s.percentile(99)).c_str(), millis(s.max).c_str());
    out += row;
  }
  // Each reply's own added latency, and how long connections took.
  std::snprintf(row, sizeof row, "\n%-14s %10s %10s %10s %10s %10s %10s\n", "latency", "count",
                "p50 ms", "p90 ms", "p99 ms", "p99.9 ms", "max ms");
  out += row;
  for (const auto& [name, s] : namedHistograms(fleet)) {
    if (s.total == 0) continue;
    std::snprintf(row, sizeof row, "%-14s %10llu %10s %10s %10s %10s %10s\n", name.c_str(),
                  static_cast<unsigned long long>(s.total), millis(s.percentile(50)).c_str(),
                  millis(s.percentile(90)).c_str(), millis(s.percentile(99)).c_str(),
                  millis(s.percentile(99.9)).c_str(), millis(s.max).c_str());
    out += row;
  }
  out += "\nconnections\n";
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    std::snprintf(row, sizeof row, "  %-18s %10llu\n", std::string(kOutcomeNames[o]).c_str(),
                  static_cast<unsigned long long>(fleet.outcomes[o].load()));
    out += row;
  }
  if (!fleet.options.arguments.NoSsl) {
    std::snprintf(row, sizeof row, "\ntls handshakes\n  %-18s %10llu\n  %-18s %10llu\n", "full",
                  static_cast<unsigned long long>(fleet.fullHandshakes.load()), "resumed",
                  static_cast<unsigned long long>(fleet.resumedHandshakes.load()));
    out += row;
  }
  std::size_t failed = 0;
  for (const auto& t : fleet.terminals) failed += failedTerminal(*t) ? 1 : 0;
  std::snprintf(row, sizeof row, "\nterminals %zu, failed %zu, %.1f s\n", fleet.terminals.size(),
                failed, seconds(fleet.finished - fleet.started));
  out += row;
  return out;
}

std::string reportJson(const FleetRun& fleet, const Ending& ending) {
  ordered_json report;
  std::size_t connected = 0, failed = 0;
  for (const auto& t : fleet.terminals) {
    const bool done = t->phase == Phase::Done;
    if (done && t->connections > 0) ++connected;
    if (failedTerminal(*t)) ++failed;
  }
  report["terminals"] = {{"total", fleet.terminals.size()},
                         {"connected", connected},
                         {"failed", failed}};
  ordered_json requests = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindFigures& f = fleet.figures.kinds[k];
    LatencyHistogram::Snapshot s = f.addedLatency.snapshot();
    requests[std::string(kRequestKindNames[k])] = {
        {"count", f.requests.load()},
        {"replies", f.replies.load()},
        {"scenarioHits", f.scenarioHits.load()},
        {"addedLatencyMs",
         {{"p50", ms(s.percentile(50))},
          {"p90", ms(s.percentile(90))},
          {"p99", ms(s.percentile(99))},
          {"max", ms(s.max)}}}};
  }
  report["requests"] = requests;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    outcomes[std::string(kOutcomeNames[o])] = fleet.outcomes[o].load();
  }
  report["connections"] = outcomes;
  report["tlsHandshakes"] = {{"full", fleet.fullHandshakes.load()},
                             {"resumed", fleet.resumedHandshakes.load()}};
  const LatencyHistogram::Snapshot lag = fleet.loopLag.snapshot();
  report["loopLagMs"] = {{"p50", ms(lag.percentile(50))},
                         {"p99", ms(lag.percentile(99))},
                         {"max", ms(lag.max)}};
  report["errors"] = fleet.figures.errors.load();
  report["seconds"] = seconds(fleet.finished - fleet.started);
  ordered_json each = ordered_json::array();
  for (const auto& t : fleet.terminals) {
    const bool done = t->phase == Phase::Done;
    ordered_json byKind = ordered_json::object();
    for (std::size_t k = 0; k < kRequestKinds; ++k) {
      byKind[std::string(kRequestKindNames[k])] = t->figures.requests[k].load();
    }
    each.push_back({{"tid", t->identity.Tid},
                    {"connectedSeconds", done ? seconds(t->connected) : 0.0},
                    {"connections", done ? t->connections : 0},
                    {"requests", byKind},
                    {"errors", t->figures.errors.load()},
                    {"ended", endedText(*t)}});
  }
  report["perTerminal"] = each;
  const auto histograms = namedHistograms(fleet);
  ordered_json latency = ordered_json::object();
  ordered_json buckets = ordered_json::object();
  for (const auto& [name, s] : histograms) {
    auto at = [&s](double percent) {
      return s.total == 0 ? ordered_json(nullptr) : ordered_json(ms(s.percentile(percent)));
    };
    latency[name] = {{"p50", at(50)},
                     {"p90", at(90)},
                     {"p99", at(99)},
                     {"p99.9", at(99.9)},
                     {"max", s.total == 0 ? ordered_json(nullptr) : ordered_json(ms(s.max))}};
    buckets[name] = histogramJson(s);
  }
  report["latencyMs"] = latency;
  report["histograms"] = buckets;
  report["series"] = ending.series.is_array() ? ending.series : ordered_json::array();
  ordered_json verdicts = ordered_json::array();
  for (const Verdict& v : ending.verdicts) {
    verdicts.push_back({{"expr", v.expr},
                        {"value", v.value ? ordered_json(*v.value) : ordered_json(nullptr)},
                        {"ok", v.ok}});
  }
  report["thresholds"] = verdicts;
  // Texts from the gateway may hold invalid UTF-8: replaced, not fatal.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

ordered_json histogramJson(const LatencyHistogram::Snapshot& s) {
  ordered_json bounds = ordered_json::array();
  ordered_json counts = ordered_json::array();
  for (std::size_t i = 0; i < s.counts.size(); ++i) {
    if (s.counts[i] == 0) continue;
    bounds.push_back(static_cast<double>(LatencyHistogram::upperBound(i)) / 1e9);
    counts.push_back(s.counts[i]);
  }
  return {{"unit", "s"},
          {"le", bounds},
          {"counts", counts},
          {"count", s.total},
          {"sum", static_cast<double>(s.sum) / 1e9},
          {"max", static_cast<double>(s.max) / 1e9}};
}

std::string thresholdLines(const std::vector<Verdict>& verdicts) {
  std::string out;
  for (const Verdict& v : verdicts) out += v.line() + "\n";
  return out;
}

std::string reportHtml(std::string_view page, std::string_view reportJson) {
  // Inside the page's script element the report may hold no "</script":
  // every < is written as its JSON escape.
  std::string data;
  data.reserve(reportJson.size());
  for (char c : reportJson) {
    if (c == '<') {
      data += "\\u003c";
    } else {
      data += c;
    }
  }
  const std::size_t at = page.find("@REPORT@");
  if (at == std::string_view::npos) return std::string(page);
  return std::string(page.substr(0, at)) + data + std::string(page.substr(at + 8));
}

int exitStatus(const FleetRun& fleet, const std::vector<Verdict>& verdicts) {
  for (const auto& t : fleet.terminals) {
    if (failedTerminal(*t)) return 1;
  }
  for (const Verdict& v : verdicts) {
    if (!v.ok) return 3;
  }
  return 0;
}

}  // namespace tavrin::fleet
