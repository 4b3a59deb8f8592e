// A fleet's figures as the run goes: sampled every second for the live
// page's status and every -interval for the report's time series, and
// sampled afresh for each scrape of the metrics. The samples are taken
// here, on the thread that runs the fleet or the one that serves a scrape;
// the terminals' loops only count.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/report.h"
#include "fleet/runner.h"
#include "fleet/sample.h"

namespace tavrin::fleet {

// What /api/status says beside the figures.
struct StatusHeader {
  std::string_view version;
  std::string shard;  // "K/N"
  double t = 0;       // seconds since the run began; 0 before
  bool running = true;
};

// status_json.cpp. GET /api/status: the figures over the second from
// `before` to `now` (rates and percentiles), and the totals at `now`.
std::string statusJson(const StatusHeader& header, const Sample& before, const Sample& now);

// metrics_text.cpp. GET /metrics: `now` in the Prometheus text format.
std::string metricsText(const Sample& now, std::string_view version, const std::string& shard);

class Live {
 public:
  using Clock = SampleClock;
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
  std::vector<SeriesEntry> series() const;
  // GET /api/status, as of the last sample. Any thread.
  std::string statusJson() const;
  // GET /metrics, sampled now. Any thread.
  std::string metrics() const;

 private:
  void publishStatus(const Sample& now, bool running);

  const FleetRun& fleet_;
  const std::string version_;
  Clock::time_point due_;
  bool begun_ = false;
  Sample second_;    // a second ago
  Sample interval_;  // at the start of the interval
  mutable std::mutex scrapeLock_;  // guards scrape_
  mutable Sample scrape_;
  mutable std::mutex lock_;  // guards the two below
  std::vector<SeriesEntry> series_;
  std::string status_;
};

}  // namespace tavrin::fleet
