// The live status line on standard error: rewritten in place every second
// on a terminal, a plain line every 10 seconds otherwise, each the
// difference of the fleet's sample with the one before.
#pragma once

#include <chrono>
#include <string>

#include "fleet/runner.h"
#include "fleet/sample.h"

namespace tavrin::fleet {

// "terminals: U up, C connecting, W waiting, D down | requests/s: ... |
// replies/s R | added p50 X ms p99 Y ms | errors E" over `before` to `now`.
std::string statusLine(const Sample& before, const Sample& now);

class Progress {
 public:
  explicit Progress(const FleetRun& fleet);
  SampleClock::time_point due() const { return due_; }
  // Writes the line for the interval since the last one.
  void tick();
  // Ends the line on a terminal.
  void finish();

 private:
  const FleetRun& fleet_;
  bool terminal_;
  SampleClock::duration interval_;
  SampleClock::time_point due_;
  Sample last_;
  bool written_ = false;
};

}  // namespace tavrin::fleet
