// What a fleet shows of its run: a status line on standard error while it
// runs, a summary table at the end, and the same figures as a JSON report
// for pipelines, with one entry per terminal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/runner.h"
#include "fleet/thresholds.h"

namespace tavrin::fleet {

// The live status line: rewritten in place every second on a terminal,
// a plain line every 10 seconds otherwise.
class Progress {
 public:
  explicit Progress(const FleetRun& fleet);
  std::chrono::steady_clock::time_point due() const { return due_; }
  // Writes the line for the interval since the last one.
  void tick();
  // Ends the line on a terminal.
  void finish();

 private:
  std::string line();

  const FleetRun& fleet_;
  bool terminal_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point due_;
  std::chrono::steady_clock::time_point last_;
  std::array<std::uint64_t, kRequestKinds> requests_{};
  std::array<std::uint64_t, kRequestKinds> replies_{};
  std::array<LatencyHistogram::Snapshot, kRequestKinds> latency_{};
  bool written_ = false;
};

// The end-of-run table: per request type the count, replies, scenario
// hits and added latency p50/p90/p99/max, then connection outcomes.
std::string summaryTable(const FleetRun& fleet);

// What the end of a run adds to the report beside the fleet's figures.
struct Ending {
  nlohmann::ordered_json series = nlohmann::ordered_json::array();
  std::vector<Verdict> verdicts;
};

// The JSON report: the same figures plus one entry per terminal, every
// latency histogram's buckets, the time series and the thresholds' results.
std::string reportJson(const FleetRun& fleet, const Ending& ending = {});

// A histogram as the report keeps it: its non-empty buckets' upper bounds
// and counts, in seconds.
nlohmann::ordered_json histogramJson(const LatencyHistogram::Snapshot& s);

// One "threshold EXPR: VALUE ok|FAILED" line each.
std::string thresholdLines(const std::vector<Verdict>& verdicts);

// The HTML report: `page` with the report put in place of its @REPORT@.
std::string reportHtml(std::string_view page, std::string_view reportJson);

// 1 when a terminal failed (one still running at the end, one that never
// connected, one whose connection or session failed); otherwise 3 when a
// threshold failed; 0 when every terminal ended by the gateway, a
// scenario, the duration or a stop and every threshold held.
int exitStatus(const FleetRun& fleet, const std::vector<Verdict>& verdicts = {});

}  // namespace tavrin::fleet
