// What a fleet shows of its run: a status line on standard error while it
// runs, a summary table at the end, and the same figures as a JSON report
// for pipelines, with one entry per terminal.
#pragma once

#include <chrono>
#include <string>

#include "fleet/runner.h"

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

// The JSON report: the same figures plus one entry per terminal.
std::string reportJson(const FleetRun& fleet);

// 0 when every terminal connected and every session ended by the gateway,
// a scenario, the duration or a stop; 1 otherwise.
int exitStatus(const FleetRun& fleet);

}  // namespace tavrin::fleet
