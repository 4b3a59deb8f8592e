// The pace of a fleet's connections: the ramp that hands out the turns of
// new connections, and each terminal's pauses before it connects again.
// Both take the time from their caller, so that a unit test runs them on a
// virtual clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>

namespace tavrin::fleet {

using Clock = std::chrono::steady_clock;

inline constexpr auto kFirstBackoff = std::chrono::milliseconds(1000);
inline constexpr auto kLongestBackoff = std::chrono::milliseconds(30000);

// Turns for new connections at most `rate` a second, in order of asking.
// The first connections go in the order of the terminals list, one turn
// each, from `start`; connections again after that share the turns that
// follow. The turns are times on the ramp's own clock, which runs with
// the steady clock except while the ramp is held: then it stands still,
// and every turn still to come moves later by the time held. Safe from
// any thread.
class Ramp {
 public:
  Ramp(double rate, std::size_t terminals, Clock::time_point start);
  // The turn of the `position`-th terminal's first connection.
  Clock::time_point first(std::size_t position) const;
  // Takes the next free turn, `now` (on the steady clock) at the earliest.
  Clock::time_point again(Clock::time_point now);
  // When `turn` comes on the steady clock; none while the ramp is held.
  std::optional<Clock::time_point> when(Clock::time_point turn);
  // Holds every turn from `now` until release(`later`); a second hold or
  // a release without a hold changes nothing.
  void hold(Clock::time_point now);
  void release(Clock::time_point later);

 private:
  // `count` gaps, or a time no run reaches when that is further.
  Clock::duration turns(std::size_t count) const;

  std::mutex lock_;
  Clock::duration gap_;
  Clock::time_point start_;
  Clock::time_point next_;
  Clock::duration held_{};                 // by the holds ended
  std::optional<Clock::time_point> heldSince_;  // the hold in progress
};

// The event loops a fleet's work needs, within `cores` (those it may run
// on), at least one session loop:
// - session loops run the terminals: one for each kTerminalsPerLoop, at
//   most `terminals`. A loop that wakes for too little work costs more CPU
//   per payment than one that has plenty.
// - over TLS, while cores are left beside them, opening loops take the
//   ramp's connects and handshakes (`ramp` a second), each kept about half
//   busy (kHandshakesPerOpener), and hand each connected stream to its
//   terminal's loop: no session waits behind a handshake.
// - otherwise the session loops open their own connections, after their
//   ready sessions and due timers, and are enough that the ramp keeps each
//   less than half busy (kHandshakesPerLoop TLS or kConnectionsPerLoop
//   plain TCP connections a second). A plain connect costs a few
//   microseconds, too little to hand to another thread.
struct LoopPlan {
  std::size_t sessions;
  std::size_t openers;
  bool operator==(const LoopPlan&) const = default;
};
inline constexpr std::size_t kTerminalsPerLoop = 1000;
inline constexpr double kHandshakesPerOpener = 1000;  // a second, half an opening loop's time
inline constexpr double kHandshakesPerLoop = 500;     // a second, half a session loop's time
inline constexpr double kConnectionsPerLoop = 5000;   // likewise, plain TCP
LoopPlan loopsFor(std::size_t cores, std::size_t terminals, double ramp, bool tls);

// The pauses of one terminal before it connects again: 1 s, doubling up to
// 30 s, each drawn from 75 % to 125 % of its value so that a fleet dropped
// at once does not come back at once; back to 1 s after reset(). The
// terminals of a run share a seed and draw apart by their positions.
class Backoff {
 public:
  Backoff(std::uint64_t seed, std::size_t position);
  std::chrono::milliseconds next();
  void reset();

 private:
  std::mt19937_64 random_;
  std::chrono::milliseconds current_;
};

// The seed of a run's pauses, from `entropy` (platform::systemEntropy for
// a run); when that throws, from the clocks instead, with a log line, so
// that the run goes on.
std::uint64_t pauseSeed(std::uint64_t (*entropy)());

}  // namespace tavrin::fleet
