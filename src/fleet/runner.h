// Runs a fleet of terminals in one process, each running the same session
// as the single program (on Linux as coroutines on an event loop per core,
// on Windows a thread each), its connections opened at the ramp's pace,
// until every session has ended, the duration is over or a stop is
// requested.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "domain/config.h"
#include "fleet/options.h"
#include "fleet/terminals.h"
#include "gateway.h"
#include "metrics.h"
#include "session.h"

namespace tavrin::fleet {

// How a connection attempt failed or a session ended, for the counts.
enum class Outcome : std::size_t {
  Refused,          // the gateway's port refused the connection
  TlsCertificate,   // the gateway's certificate was not trusted
  TlsHandshake,     // any other TLS failure while connecting
  ConnectOther,     // name not found, time-out, anything else
  ClosedByGateway,  // the gateway ended the session
  Reset,            // the connection was reset or a read failed
  ClosedByScenario, // a behaviour scenario closed it
  Stopped,          // -duration ran out or a stop was requested
  Error,            // the session's own fatal error
};
inline constexpr std::size_t kOutcomes = 9;
inline constexpr std::array<std::string_view, kOutcomes> kOutcomeNames = {
    "refused", "tlsCertificate", "tlsHandshake", "connectFailed", "closedByGateway",
    "reset", "closedByScenario", "stopped", "error"};

// Whether an outcome makes the run fail (exit status 1).
bool isFailure(Outcome outcome);

// The outcome of a failed connection attempt, from its error's kind.
Outcome classifyConnectFailure(const Error& error);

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

// 64 bits from the system's random source (std::random_device); throws
// where there is none.
std::uint64_t systemEntropy();

// The seed of a run's pauses, from `entropy` (systemEntropy for a run);
// when that throws, from the clock instead, with a log line, so that the
// run goes on.
std::uint64_t pauseSeed(std::uint64_t (*entropy)());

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

  // For a terminal on a thread of its own: its stop, and its live
  // connection for an interrupt from another thread.
  Stopper stopper;
  std::mutex liveLock;
  GatewayConnection* live = nullptr;

  // Written by the terminal only, read once it is done.
  std::chrono::steady_clock::duration connected{};
  std::size_t connections = 0;
  std::size_t failures = 0;
  std::string ended = "not started";
  bool failed = false;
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
  // How late the event loops' timers fired, in microseconds (Linux).
  LatencyHistogram loopLag;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point finished;
};

// Whether a terminal failed the run: still running at the end, never
// connected (stopped before its turn came, say) or with a failure against it.
bool failedTerminal(const TerminalRun& t);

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
