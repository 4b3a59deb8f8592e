#include "fleet/live.h"

#include <cmath>

namespace tavrin::fleet {

Live::Live(const FleetRun& fleet, std::string version)
    : fleet_(fleet), version_(std::move(version)), due_(Clock::now() + std::chrono::seconds(1)) {
  second_ = takeSample(fleet_);
  interval_ = second_;
  publishStatus(second_, true);
}

void Live::begin() {
  begun_ = true;
  interval_ = takeSample(fleet_);
  second_ = interval_;
  due_ = interval_.at + std::chrono::seconds(1);
}

void Live::tick() {
  Sample now = takeSample(fleet_);
  publishStatus(now, true);
  if (begun_ && now.at - interval_.at >= fleet_.options.interval) {
    SeriesEntry e = seriesEntry(interval_, now, fleet_.started);
    std::lock_guard<std::mutex> guard(lock_);
    series_.push_back(e);
    interval_ = now;
  }
  second_ = std::move(now);
  due_ = second_.at + std::chrono::seconds(1);
}

void Live::finish() {
  Sample now = takeSample(fleet_);
  // Whatever is left, however short: the series adds up to the run.
  if (begun_ && now.at > interval_.at) {
    SeriesEntry e = seriesEntry(interval_, now, fleet_.started);
    std::lock_guard<std::mutex> guard(lock_);
    series_.push_back(e);
  }
  // The live page shows the run as over.
  publishStatus(now, false);
}

std::vector<SeriesEntry> Live::series() const {
  std::lock_guard<std::mutex> guard(lock_);
  return series_;
}

void Live::publishStatus(const Sample& now, bool running) {
  StatusHeader header{version_, shardText(fleet_.options), 0.0, running};
  if (begun_) header.t = std::round(secondsBetween(fleet_.started, now.at) * 1000) / 1000;
  std::string text = fleet::statusJson(header, second_, now);
  std::lock_guard<std::mutex> guard(lock_);
  status_ = std::move(text);
}

std::string Live::statusJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

// One sample for every scrape, refilled under its lock: concurrent scrapes
// on the server's threads would each take a megabyte of buckets, and keep
// it in a memory arena of their own.
std::string Live::metrics() const {
  std::lock_guard<std::mutex> guard(scrapeLock_);
  takeSample(fleet_, scrape_, Sampled::ForMetrics);
  return metricsText(scrape_, version_, shardText(fleet_.options));
}

}  // namespace tavrin::fleet
