// Whether the fleet keeps up with its own work. Once a second it reads
// how late the loops' timers fired over that second (FleetRun::loopLag):
// a second whose p99 is over the bound (kOverloadBound unless set for
// measuring: overloadBound) is one the loops were behind,
// so that the run's figures of it are partly the fleet's own. The first
// such second holds the ramp: no new connection adds to the loops' work
// until a second in which they keep up again (or without timers at all).
// Each hold is logged as it starts and as it ends; the seconds behind are
// counted in FleetRun::overloaded for the outputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "fleet/engine.h"
#include "support/histogram.h"

namespace tavrin::fleet {

inline constexpr auto kOverloadBound = std::chrono::milliseconds(5);
inline constexpr auto kOverloadWindow = std::chrono::seconds(1);

// The bound that `setting` (TAVRIN_FLEET_OVERLOAD_BOUND's value, or null)
// sets: a whole number of microseconds up to 2^31 - 1, 0 making any late
// timer count; kOverloadBound for null or any other text.
std::chrono::nanoseconds overloadBoundOf(const char* setting);
// The bound of this process, from TAVRIN_FLEET_OVERLOAD_BOUND read once,
// for measuring and tests.
std::chrono::nanoseconds overloadBound();

class OverloadWatch {
 public:
  // Watches the loops of `shared`'s run from `start`, holding its ramp and
  // telling `engine` when a hold ends; a second whose p99 is over `bound`
  // is one behind.
  OverloadWatch(Shared& shared, Engine& engine, Clock::time_point start,
                std::chrono::nanoseconds bound = overloadBound());

  // When the next second's judgement is due.
  Clock::time_point due() const { return due_; }
  // Judges the time since the last judgement, up to `now`: counts it when
  // the loops were behind, and holds the ramp or lets it go on, logging
  // either change.
  void tick(Clock::time_point now);
  // The run is over at `now`: judges its last part, and ends a hold in
  // progress, logging its length.
  void finish(Clock::time_point now);

 private:
  // Judges the time up to `now`; holds the ramp only when `mayHold`.
  void judge(Clock::time_point now, bool mayHold);
  void release(Clock::time_point now, const std::string& why);

  Shared& shared_;
  Engine& engine_;
  const std::uint64_t boundNanos_;
  Clock::time_point from_;  // the start of the time to judge next
  Clock::time_point due_;
  std::optional<Clock::time_point> heldSince_;
  LatencyHistogram::Snapshot last_;
  LatencyHistogram::Snapshot now_;
};

}  // namespace tavrin::fleet
