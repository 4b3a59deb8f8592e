// Runs a fleet of terminals in one process, each running the same session
// as the single program (on Linux as coroutines on event loops, one per core at most,
// on Windows a thread each), its connections opened at the ramp's pace,
// until every session has ended, the duration is over or a stop is
// requested.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "domain/config.h"
#include "fleet/options.h"
#include "fleet/outcome.h"
#include "fleet/pacing.h"
#include "fleet/terminals.h"
#include "metrics.h"

namespace tavrin::fleet {

enum class Phase : int { Waiting, Connecting, Up, Down, Done };

// One terminal of the fleet and what became of it.
struct TerminalRun {
  TerminalRun(const domain::Config& shared, const Terminal& identity)
      : identity(identity), config(configFor(shared, identity)) {
    figures.tid = config.Tid;
  }

  Terminal identity;
  domain::Config config;
  TerminalFigures figures;
  std::atomic<Phase> phase{Phase::Waiting};

  // Written by the terminal only, read once it is done.
  std::chrono::steady_clock::duration connected{};
  std::size_t connections = 0;
  std::size_t failures = 0;
  TerminalEnd ended;
  bool failed = false;
};

// How long a run has been overloaded: the seconds (OverloadWatch's
// windows) in which its loops were behind, and whether its ramp is held
// now. Written by the run's driver, read from any thread.
struct OverloadedTime {
  std::atomic<std::chrono::steady_clock::rep> behind{0};  // in the steady clock's ticks
  std::atomic<bool> holding{false};
};

struct FleetRun {
  FleetRun(const domain::Config& config, const Options& options,
           const std::vector<Terminal>& terminals);

  const domain::Config& config;
  const Options& options;
  std::vector<std::unique_ptr<TerminalRun>> terminals;
  FleetFigures figures;
  std::array<std::atomic<std::uint64_t>, kOutcomes> outcomes{};
  // TLS handshakes that made a connection: full, and resumed from the
  // terminal's previous session.
  std::atomic<std::uint64_t> fullHandshakes{0};
  std::atomic<std::uint64_t> resumedHandshakes{0};
  // How late the event loops' timers fired, in nanoseconds (Linux).
  LatencyHistogram loopLag;
  OverloadedTime overloaded;
  // The first connections' turns taken so far, and the steady clock's
  // time of the last.
  std::atomic<std::uint64_t> rampTurns{0};
  std::atomic<std::chrono::steady_clock::rep> lastRampTurn{0};
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point finished;
};

// Whether a terminal failed the run: still running at the end, never
// connected (stopped before its turn came, say) or with a failure against it.
bool failedTerminal(const TerminalRun& t);

// How a terminal ended, as the outputs show it: its last ending once it is
// done, "still running at the end" before.
std::string endedText(const TerminalRun& t);

class Live;

// Waits until -start-at's time, if any, then starts every terminal and
// returns once all have ended, or once `stop` was called and the terminals
// have had a few seconds to end. Progress goes to standard error while it
// runs, and `live`, when given, samples the figures every second.
// Terminals still running on return go on using `fleet`, which must then
// outlive them: the process ends without destroying it.
void run(FleetRun& fleet, Live* live = nullptr);

// Asks the running (or next) fleet to stop, as -duration does; for a stop
// signal.
void requestStop();

}  // namespace tavrin::fleet
