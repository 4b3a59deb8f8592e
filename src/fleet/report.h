// What a run leaves: its report, the run's last sample with its time
// series and its thresholds' verdicts. The summary table, the JSON report,
// the HTML report, the thresholds and the exit status are formatters of a
// Report; so is `tavrin-fleet merge`, which reads shards' reports back
// into Reports and adds them up (merge.h).
//
// Counters and histograms add exactly and are kept as the sample keeps
// them. The added latency and the loop lag are kept only as percentiles
// (the report holds no buckets of them): added up, each is the largest of
// the shards' values, a bound from above.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/sample.h"
#include "fleet/thresholds.h"
#include "support/result.h"

namespace tavrin::fleet {

// Percentiles in milliseconds by name; none for a figure without samples.
inline constexpr std::array<std::string_view, 4> kAddedFigureNames = {"p50", "p90", "p99", "max"};
inline constexpr std::array<std::string_view, 3> kLagFigureNames = {"p50", "p99", "max"};
inline constexpr std::array<std::string_view, 5> kLatencyFigureNames = {"p50", "p90", "p99",
                                                                         "p99.9", "max"};
using AddedFigures = std::array<std::optional<double>, kAddedFigureNames.size()>;
using LagFigures = std::array<std::optional<double>, kLagFigureNames.size()>;
using LatencyFigures = std::array<std::optional<double>, kLatencyFigureNames.size()>;

// A histogram's latencyMs figures, from its buckets.
LatencyFigures latencyFigures(const LatencyHistogram::Snapshot& s);

struct TerminalCounts {
  std::uint64_t total = 0;
  std::uint64_t connected = 0;
  std::uint64_t failed = 0;
};

struct KindTotals {
  std::uint64_t count = 0;
  std::uint64_t replies = 0;
  std::uint64_t scenarioHits = 0;
  AddedFigures addedLatencyMs{};
};

// One entry of the time series: the difference of two samples an
// -interval apart, as rates a second, with the states and the resident
// memory at its end.
struct SeriesEntry {
  double t = 0;  // seconds since the run began, at the interval's end
  std::array<std::uint64_t, kTerminalStates> terminals{};
  std::array<double, kRequestKinds> requests{};     // a second
  std::array<double, kReplyTypes.size()> replies{};  // a second
  // p50, p90, p99 of each reply histogram in ms; none without samples.
  std::array<std::optional<std::array<double, 3>>, kReplyHistograms> latency{};
  std::array<std::uint64_t, kOutcomes> outcomes{};
  std::uint64_t errors = 0;
  double cpu = 0;  // seconds
  std::uint64_t rss = 0;
  struct Gateway {
    // p50, p90, p99 of each gateway histogram in ms; none without samples.
    std::array<std::optional<std::array<double, 3>>, kGatewayHistograms> reply{};
    std::array<std::uint64_t, kGatewayChecks> checks{};  // during the interval
    std::uint64_t pending = 0;                            // at its end
  } gateway;
};
inline constexpr std::array<std::string_view, 3> kSeriesFigureNames = {"p50", "p90", "p99"};

// The entry for the interval from `from` to `to` of a run begun at `started`.
SeriesEntry seriesEntry(const Sample& from, const Sample& to, SampleClock::time_point started);

// A shard's own figures in an added-up report.
struct Shard {
  std::string source;  // the report's file, as given
  TerminalCounts terminals;
  std::array<AddedFigures, kRequestKinds> addedLatencyMs{};
  std::array<LatencyFigures, kHistograms> latencyMs{};
  std::vector<Verdict> thresholds;  // written when there are any
};

// What the run found of the gateway, as the report keeps it.
struct GatewayTotals {
  double ackTimeoutSeconds = 30;
  std::array<LatencyHistogram::Snapshot, kGatewayHistograms> histograms;
  std::array<std::uint64_t, kGatewayChecks> checks{};
  std::vector<std::pair<std::string, std::uint64_t>> refused;  // by result
  std::uint64_t pendingAtEnd = 0;  // waiting when the terminals' side ended, not judged
  std::vector<GatewayExample> examples;  // the first, by t
};

struct Report {
  TerminalCounts terminals;
  std::array<KindTotals, kRequestKinds> requests;
  std::array<std::uint64_t, kOutcomes> connections{};
  std::uint64_t fullHandshakes = 0;
  std::uint64_t resumedHandshakes = 0;
  LagFigures loopLagMs{};
  // Seconds the ramp was held back, and the pace it reached; added up,
  // each is the shards' sum.
  struct Overloaded {
    double seconds = 0;
    double rampRate = 0;
  } overloaded;
  std::uint64_t errors = 0;
  double seconds = 0;
  std::vector<TerminalRow> perTerminal;
  std::vector<LatencyHistogram::Snapshot> histograms =
      std::vector<LatencyHistogram::Snapshot>(kHistograms);  // by histogramName
  GatewayTotals gateway;
  std::vector<SeriesEntry> series;
  std::vector<Verdict> thresholds;
  // An added-up report's shards, each with its own figures.
  std::optional<std::vector<Shard>> shards;
};

// The report of a run from its last sample (taken WithTerminals) and its
// length; without series or verdicts.
Report reportOf(const Sample& end, double seconds);

// The figures thresholds are checked against.
RunFigures runFigures(const Report& report);
// Each threshold checked against the report, in order.
std::vector<Verdict> verdictsOf(const std::vector<Threshold>& thresholds, const Report& report);

// 1 when a terminal failed (one still running at the end, one that never
// connected, one whose connection or session failed); otherwise 3 when a
// threshold failed; 0 when every terminal ended by the gateway, a
// scenario, the duration or a stop and every threshold held.
int exitStatus(const Report& report);

// --- the formatters of a report -------------------------------------------

// summary.cpp. The end-of-run table: per request type the count, replies,
// scenario hits and added latency p50/p90/p99/max, each histogram's
// percentiles, the connection outcomes and (with `tls`) the handshakes.
std::string summaryTable(const Report& report, bool tls);
// One "threshold EXPR: VALUE ok|FAILED" line each.
std::string thresholdLines(const std::vector<Verdict>& verdicts);

// report_json.cpp. The JSON report: the figures, one entry per terminal,
// every latency histogram's buckets and percentiles, the time series, the
// thresholds' results, and an added-up report's shards.
std::string reportJson(const Report& report);
// The HTML report: `page` with the report put in place of its @REPORT@.
std::string reportHtml(std::string_view page, std::string_view reportJson);

// junit.cpp. The thresholds' verdicts and the gateway's checks as JUnit
// XML: a test case each, failed when its threshold failed or its check
// counted anything, the failure carrying the figure and the first examples.
std::string junitXml(const Report& report);

// report_read.cpp. A report as reportJson writes it, read back: `text` is
// the report, or a log holding it between the lines report-to-log prints
// around it. Fails, naming `source` and the member, on anything else: a
// member missing, unknown or of another shape, a number that is not
// finite, text that is not UTF-8, nesting deeper than any report's.
Result<Report> readReport(std::string_view source, std::string_view text);

}  // namespace tavrin::fleet
