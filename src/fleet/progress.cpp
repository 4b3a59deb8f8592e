/*
 * Turns two samples of the fleet into one line of rates, latencies and state counts, and writes it
 * to standard error at a fixed interval. Progress keeps the sample behind the last line, so each
 * line covers the time since the one before. The caller is expected to call tick() once due() is
 * reached, and finish() at the end.
 */
#include "fleet/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"

namespace tavrin::fleet {
namespace {

std::string millis(std::uint64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(nanos) / 1e6);
  return text;
}

}  // namespace

std::string statusLine(const Sample& before, const Sample& now) {
  // The floor keeps two samples taken at the same instant from dividing by zero.
  const double span = std::max(secondsBetween(before.at, now.at), 1e-9);
  std::string text = "terminals:";
  const char* separator = " ";
  // Up first, as an operator looks for it; every state, so that they add
  // up to the fleet.
  for (std::size_t i : {std::size_t{2}, std::size_t{1}, std::size_t{0}, std::size_t{3}}) {
    text += separator + std::to_string(now.states[i]) + " " + std::string(kTerminalStateNames[i]);
    separator = ", ";
  }
  text += " | requests/s:";
  std::uint64_t replies = 0;
  LatencyHistogram::Snapshot added;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindSample& was = before.kinds[k];
    const KindSample& is = now.kinds[k];
    char rate[32];
    std::snprintf(rate, sizeof rate, " %s %.0f", std::string(kRequestKindNames[k]).c_str(),
                  static_cast<double>(is.requests - was.requests) / span);
    text += rate;
    replies += is.replies - was.replies;
    // Merges the kinds' histograms so that the percentiles below are taken over all requests
    // together; percentiles of single kinds could not be combined.
    added.add(is.added.since(was.added));
  }
  char tail[160];
  // Errors are the total so far, unlike the rates beside them, which cover only the interval.
  std::snprintf(tail, sizeof tail, " | replies/s %.0f | added p50 %s ms p99 %s ms | errors %llu",
                static_cast<double>(replies) / span, millis(added.percentile(50)).c_str(),
                millis(added.percentile(99)).c_str(), static_cast<unsigned long long>(now.errors));
  return text + tail;
}

Progress::Progress(const FleetRun& fleet)
    : fleet_(fleet),
      terminal_(platform::stderrIsTerminal()),
      interval_(terminal_ ? std::chrono::seconds(1) : std::chrono::seconds(10)),
      due_(SampleClock::now() + interval_),
      last_(takeSample(fleet)) {}

void Progress::tick() {
  Sample now = takeSample(fleet_);
  const std::string text = statusLine(last_, now);
  last_ = std::move(now);
  if (terminal_) {
    // Returns to the line's start and, after the text, erases to its end, so that a shorter line
    // leaves nothing of a longer one.
    platform::writeStderr("\r" + text + "\x1b[K");
  } else {
    platform::writeStderr(text + "\n");
  }
  written_ = true;
  due_ = SampleClock::now() + interval_;
}

void Progress::finish() {
  // Without a line written there is nothing to end, and plain lines already carry their newline.
  if (terminal_ && written_) platform::writeStderr("\n");
}

}  // namespace tavrin::fleet
