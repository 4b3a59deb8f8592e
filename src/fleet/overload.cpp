/*
 * Judges from the loops' timer lateness whether they keep up, and holds the connection ramp while
 * they do not. Each judgement subtracts the previous snapshot of a running histogram from a new
 * one, compares the p99 of the difference with the bound, and then starts a hold, ends one or
 * changes nothing. heldSince_ carries a hold from one judgement to the next. The final judgement
 * may end a hold but not start one.
 */
#include "fleet/overload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "console/log.h"
#include "fleet/observer.h"
#include "support/whole_number.h"

namespace tavrin::fleet {
namespace {

std::string millisText(std::uint64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(nanos) / 1e6);
  return text;
}

// The bound as it is set, to the microsecond when it is not a whole tenth
// of a millisecond.
std::string boundText(std::uint64_t nanos) {
  // 5,000,000 ns divides evenly and shows as 5.0 ms; 5,250,000 ns leaves 50,000 and shows as 5.250
  // ms.
  if (nanos % 100'000 == 0) return millisText(nanos);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(nanos) / 1e6);
  return text;
}

std::string secondsText(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

}  // namespace

std::chrono::nanoseconds overloadBoundOf(const char* setting) {
  const std::optional<std::uint64_t> micros =
      setting != nullptr ? wholeNumber(setting) : std::nullopt;
  // Far past any lateness a run lives through; bounded so that its
  // nanoseconds fit.
  constexpr auto kLongest = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // Null, text that gives no number and a value over the limit all end in the default.
  if (!micros || *micros > kLongest) return kOverloadBound;
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(*micros));
}

std::chrono::nanoseconds overloadBound() {
  static const std::chrono::nanoseconds bound =
      overloadBoundOf(std::getenv("TAVRIN_FLEET_OVERLOAD_BOUND"));
  return bound;
}

OverloadWatch::OverloadWatch(Shared& shared, Engine& engine, Clock::time_point start,
                             std::chrono::nanoseconds bound)
    : shared_(shared),
      engine_(engine),
      boundNanos_(nanosOf(bound)),
      from_(start),
      due_(start + kOverloadWindow) {
  // The baseline for the first judgement: lateness recorded before the watch began is left out of
  // it.
  shared_.fleet.loopLag.snapshotInto(last_);
}

void OverloadWatch::tick(Clock::time_point now) { judge(now, true); }

void OverloadWatch::finish(Clock::time_point now) {
  judge(now, false);
  if (heldSince_) release(now, "the run is over");
}

void OverloadWatch::judge(Clock::time_point now, bool mayHold) {
  const Clock::time_point from = std::exchange(from_, now);
  // Counted from now rather than from the old due time, so a late tick is not followed by a burst
  // of catch-up judgements.
  due_ = now + kOverloadWindow;
  shared_.fleet.loopLag.snapshotInto(now_);
  const LatencyHistogram::Snapshot window = now_.since(last_);
  // The new snapshot becomes the next baseline, and the old one becomes the buffer that the next
  // judgement overwrites.
  std::swap(last_, now_);
  const std::uint64_t p99 = window.percentile(99);
  const bool behind = p99 > boundNanos_;
  OverloadedTime& overloaded = shared_.fleet.overloaded;
  // Adds the real time since the last judgement, not a fixed second: a tick that comes 1.3 s after
  // the last adds 1.3 s.
  if (behind) overloaded.behind += std::max(Clock::duration::zero(), now - from).count();
  if (behind && !heldSince_ && !mayHold) {
    log::line("the fleet was overloaded at the end of the run: its loops' timers fired " +
              millisText(p99) + " late at p99 over its last " + secondsText(now - from));
  } else if (behind && !heldSince_) {
    heldSince_ = now;
    shared_.ramp.hold(now);
    overloaded.holding = true;
    log::line("the fleet is overloaded: its loops' timers fired " + millisText(p99) +
              " late at p99 over the last second (bound " + boundText(boundNanos_) +
              "); new connections are held back");
  } else if (!behind && heldSince_) {
    release(now, "its loops keep up again (" + millisText(p99) + " late at p99)");
  }
}

void OverloadWatch::release(Clock::time_point now, const std::string& why) {
  // Needs a hold in progress, which both callers check. Emptying heldSince_ here also keeps
  // finish() from releasing again when its own judgement has just ended the hold.
  const Clock::duration held = now - *std::exchange(heldSince_, std::nullopt);
  shared_.ramp.release(now);
  shared_.fleet.overloaded.holding = false;
  // Must follow the ramp's release: until then Ramp::when gives no time for any turn.
  engine_.rampGoesOn();
  log::line("the fleet is no longer overloaded: " + why + "; new connections were held back " +
            secondsText(held));
}

}  // namespace tavrin::fleet
