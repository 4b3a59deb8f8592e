// How a fleet's terminals are run. What every way of running them shares:
// the ramp, the seed of the pauses, the count of terminals done and the
// stop. The ways themselves: event loops (one per core at most) running every
// terminal as a coroutine (Linux), or a thread per terminal (Windows);
// both run the same life of a terminal (fleet/terminal_life.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fleet/pacing.h"
#include "fleet/runner.h"
#include "platform/entropy.h"

namespace tavrin::fleet {

// What the terminals share beyond the run itself. The run and every
// terminal hold it, and the last to let go frees it: a terminal ending as
// the run returns, or running on after it, still has it.
struct Shared {
  // The ramp starts at `start`; the pauses draw from `seed`.
  Shared(FleetRun& fleet, Clock::time_point start, std::uint64_t seed)
      : fleet(fleet), ramp(fleet.options.ramp, fleet.terminals.size(), start), seed(seed) {}
  explicit Shared(FleetRun& fleet) : Shared(fleet, Clock::now(), pauseSeed(platform::systemEntropy)) {}
  FleetRun& fleet;
  Ramp ramp;
  const std::uint64_t seed;
  std::mutex doneLock;
  std::condition_variable doneWake;
  std::size_t done = 0;
  std::atomic<bool> stopping{false};
  // Why the sessions were stopped: set before the stop reaches them.
  std::atomic<bool> byDuration{false};
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts every terminal of the run; each calls finished() at its end.
  virtual void start(const std::shared_ptr<Shared>& shared) = 0;
  // Ends every session now and keeps the terminals from connecting again;
  // from any thread.
  virtual void stop() = 0;
  // The ramp's hold has ended (Ramp::release): the terminals held back at
  // their turns look at them again. From any thread.
  virtual void rampGoesOn() = 0;
};

// A thread per terminal, each waiting in blocking calls.
std::unique_ptr<Engine> threadEngine(FleetRun& fleet);
// The system's way: event loops on Linux, threads on Windows.
std::unique_ptr<Engine> systemEngine(FleetRun& fleet);

}  // namespace tavrin::fleet
