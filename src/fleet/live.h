// A fleet's figures as the run goes: sampled every second for the live
// page's status and every -interval for the report's time series, and read
// afresh for each scrape of the metrics.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet/runner.h"
#include "fleet/thresholds.h"
#include "platform/platform.h"

namespace tavrin::fleet {

// The reply histograms in the report's order: PAY.ack, PAY.advice,
// REFUND.ack, ... IRIS.advice.
inline constexpr std::size_t kReplyHistograms = kRequestKinds * kReplyKinds;
std::string replyHistogramName(std::size_t index);

// Every latency histogram of the run by its report name: the replies',
// then "connect" and "tls.handshake" (full and resumed together).
std::vector<std::pair<std::string, LatencyHistogram::Snapshot>> namedHistograms(
    const FleetRun& fleet);

// The figures thresholds are checked against.
RunFigures runFigures(const FleetRun& fleet);

// Counts of terminals by state: waiting, connecting, up, down (a terminal
// between connections or done).
std::array<std::size_t, 4> terminalStates(const FleetRun& fleet);
inline constexpr std::array<std::string_view, 4> kTerminalStateNames = {"waiting", "connecting",
                                                                       "up", "down"};

class Live {
 public:
  using Clock = std::chrono::steady_clock;
  Live(const FleetRun& fleet, std::string version);

  // The run's ramp has begun (after -start-at's wait): the series counts
  // from here.
  void begin();
  Clock::time_point due() const { return due_; }
  // Samples now; adds an entry to the series when an interval is over.
  void tick();
  // The run is over: a last entry for the part of an interval left.
  void finish();

  // The time series, one entry per interval (complete after finish()).
  nlohmann::ordered_json series() const;
  // GET /api/status: the status line's figures over the last second, and
  // the totals. Any thread.
  std::string statusJson() const;
  // GET /metrics: the Prometheus text format. Any thread.
  std::string metrics() const;

 private:
  struct Sample {
    Clock::time_point at;
    std::array<std::size_t, 4> states{};
    std::array<std::uint64_t, kRequestKinds> requests{};
    std::array<std::uint64_t, kReplyTypes.size()> replies{};
    std::vector<LatencyHistogram::Snapshot> latency;  // by reply histogram
    std::array<std::uint64_t, kOutcomes> outcomes{};
    std::uint64_t errors = 0;
    platform::ProcessFigures process;
  };
  Sample sample() const;
  nlohmann::ordered_json entry(const Sample& from, const Sample& to) const;
  void publishStatus(const Sample& now);

  const FleetRun& fleet_;
  const std::string version_;
  Clock::time_point due_;
  bool begun_ = false;
  Sample second_;    // a second ago
  Sample interval_;  // at the start of the interval
  mutable std::mutex lock_;  // guards the two below
  nlohmann::ordered_json series_ = nlohmann::ordered_json::array();
  std::string status_;
};

}  // namespace tavrin::fleet
