/*
 * Turns the figures of a FleetRun into text: a status line while it runs, then a table, a JSON
 * report and the exit status. Progress remembers its previous readings, so its rates and
 * percentiles cover the time since the last line, while the table and the report give totals for
 * the whole run. One rule, failedTerminal, decides what counts as a failure for the table, the
 * report and the exit status, so that they agree. A terminal may still be running at the end, so
 * its connection results are read only once its phase is Done.
 */
#include "fleet/report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace tavrin::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// Two decimals are kept, so 1234 microseconds become "1.23" and anything under 5 shows as "0.00".
std::string millis(std::uint64_t micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(micros) / 1000.0);
  return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A terminal still running at the end, one that never connected (stopped
// before its turn came, say) and one with a failure count against the run.
bool failedTerminal(const TerminalRun& t) {
  // The phase has to be tested first: the later fields are then reached only for a terminal that
  // is Done and no longer changing them.
  return t.phase != Phase::Done || t.failed || t.connections == 0;
}

// Indexed by the value of Phase, so the array must have room for each phase. The phases are loaded
// one after another while sessions run: the counts add up to the number of terminals but need not
// show a single moment.
std::array<std::size_t, 5> phases(const FleetRun& fleet) {
  std::array<std::size_t, 5> counts{};
  for (const auto& t : fleet.terminals) ++counts[static_cast<std::size_t>(t->phase.load())];
  return counts;
}

}  // namespace

// On a terminal the line is redrawn each second; a file or pipe gets a new line every ten, which
// keeps a log short. Members are initialised in the order the class declares them, so terminal_
// must be declared before interval_, and interval_ before due_.
Progress::Progress(const FleetRun& fleet)
    : fleet_(fleet),
      terminal_(platform::stderrIsTerminal()),
      interval_(terminal_ ? std::chrono::seconds(1) : std::chrono::seconds(10)),
      due_(Clock::now() + interval_),
      last_(Clock::now()) {}

// Each call replaces the stored readings, so a call between two ticks would shorten the time that
// the next line covers.
std::string Progress::line() {
  const auto now = Clock::now();
  // Two calls may see the same clock value; the floor of a nanosecond keeps the divisions below
  // from dividing by zero.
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
  LatencyHistogram::Snapshot interval{};
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindFigures& f = fleet_.figures.kinds[k];
    std::uint64_t requests = f.requests.load();
    std::uint64_t sent = f.replies.load();
    char rate[32];
    // The rate is the growth since the last line over the time passed: from 1200 to 1450 requests
    // in 10 s prints 25.
    std::snprintf(rate, sizeof rate, " %s %.0f", std::string(kRequestKindNames[k]).c_str(),
                  static_cast<double>(requests - requests_[k]) / span);
    text += rate;
    replies += sent - replies_[k];
    requests_[k] = requests;
    replies_[k] = sent;
    // Within the loop body, now is from here on a snapshot and hides the time of the same name.
    LatencyHistogram::Snapshot now = f.addedLatency.snapshot();
    LatencyHistogram::Snapshot d = now.since(latency_[k]);
    latency_[k] = now;
    // Percentiles of separate kinds cannot be combined, but bucket counts can: they are added up
    // first, and p50 and p99 are taken from the sum.
    for (std::size_t b = 0; b < LatencyHistogram::kBuckets; ++b) interval.counts[b] += d.counts[b];
    interval.total += d.total;
    interval.max = std::max(interval.max, d.max);
  }
  char tail[160];
  // Unlike the rates and percentiles, the errors are the total since the start.
  std::snprintf(tail, sizeof tail, " | replies/s %.0f | added p50 %s ms p99 %s ms | errors %llu",
                static_cast<double>(replies) / span, millis(interval.percentile(0.5)).c_str(),
                millis(interval.percentile(0.99)).c_str(),
                static_cast<unsigned long long>(fleet_.figures.errors.load()));
  return text + tail;
}

void Progress::tick() {
  std::string text = line();
  if (terminal_) {
    // The carriage return goes back to the start of the line, and the escape sequence clears what
    // a longer earlier line would leave behind.
    platform::writeStderr("\r" + text + "\x1b[K");
  } else {
    platform::writeStderr(text + "\n");
  }
  written_ = true;
  // Counted from now and not from the old due time, so a late tick is not followed by a burst of
  // others to catch up.
  due_ = Clock::now() + interval_;
}

void Progress::finish() {
  // The redrawn line has no line end of its own; this keeps later output from landing on it. If no
  // tick came there is nothing to end.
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
    // The casts make the arguments match %llu on platforms where a 64-bit integer is another type.
    // snprintf cuts a row that is too long rather than writing past the buffer.
    std::snprintf(row, sizeof row, "%-8s %10llu %10llu %10llu %10s %10s %10s %10s\n",
                  std::string(kRequestKindNames[k]).c_str(),
                  static_cast<unsigned long long>(f.requests.load()),
                  static_cast<unsigned long long>(f.replies.load()),
                  static_cast<unsigned long long>(f.scenarioHits.load()),
                  millis(s.percentile(0.5)).c_str(), millis(s.percentile(0.9)).c_str(),
                  millis(s.percentile(0.99)).c_str(), millis(s.max).c_str());
    out += row;
  }
  out += "\nconnections\n";
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    std::snprintf(row, sizeof row, "  %-18s %10llu\n", std::string(kOutcomeNames[o]).c_str(),
                  static_cast<unsigned long long>(fleet.outcomes[o].load()));
    out += row;
  }
  // A run without TLS leaves this part out of the table, whereas the JSON report keeps both
  // counts.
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

std::string reportJson(const FleetRun& fleet) {
  using nlohmann::ordered_json;
  // The ordered type keeps keys in the order they are added, so the order of the statements below
  // is the order in the report.
  ordered_json report;
  std::size_t connected = 0, failed = 0;
  for (const auto& t : fleet.terminals) {
    const bool done = t->phase == Phase::Done;
    // Connected and failed are not opposites: a terminal that connected and then failed is in both
    // counts, and one still running is only in the second.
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
    // Written as numbers and not rounded to two decimals as in the table: 1234 microseconds give
    // 1.234.
    auto ms = [](std::uint64_t micros) { return static_cast<double>(micros) / 1000.0; };
    requests[std::string(kRequestKindNames[k])] = {
        {"count", f.requests.load()},
        {"replies", f.replies.load()},
        {"scenarioHits", f.scenarioHits.load()},
        {"addedLatencyMs",
         {{"p50", ms(s.percentile(0.5))},
          {"p90", ms(s.percentile(0.9))},
          {"p99", ms(s.percentile(0.99))},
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
  auto ms = [](std::uint64_t micros) { return static_cast<double>(micros) / 1000.0; };
  report["loopLagMs"] = {{"p50", ms(lag.percentile(0.5))},
                         {"p99", ms(lag.percentile(0.99))},
                         {"max", ms(lag.max)}};
  report["errors"] = fleet.figures.errors.load();
  report["seconds"] = seconds(fleet.finished - fleet.started);
  ordered_json each = ordered_json::array();
  for (const auto& t : fleet.terminals) {
    // A terminal that is not Done gets zeros for its connection results, but its request and error
    // counters are still read. It can thus show requests beside 0 connections.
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
                    {"ended", done ? t->ended : std::string("still running at the end")}});
  }
  report["perTerminal"] = each;
  // Texts from the gateway may hold invalid UTF-8: replaced, not fatal.
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// One failed terminal is enough for status 1. A run with no terminals, such as shard 149/150 of a
// list of 101, gives 0.
int exitStatus(const FleetRun& fleet) {
  for (const auto& t : fleet.terminals) {
    if (failedTerminal(*t)) return 1;
  }
  return 0;
}

}  // namespace tavrin::fleet
