// How a fleet's terminals are run. What every way of running them shares:
// the ramp, the seed of the pauses, the counts of how connections ended,
// the count of terminals done. The ways themselves: an event loop per core
// running every terminal as a coroutine (Linux), or a thread per terminal
// running the blocking session (Windows).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "fleet/runner.h"

namespace tavrin::fleet {

using Clock = std::chrono::steady_clock;

inline constexpr auto kFirstBackoff = std::chrono::milliseconds(1000);
inline constexpr auto kLongestBackoff = std::chrono::milliseconds(30000);

// Turns for new connections at most `rate` a second, in order of asking.
// The first connections go in the order of the terminals list, one turn
// each; connections again after that share the turns that follow.
class Ramp {
 public:
  Ramp(double rate, std::size_t terminals);
  // The turn of the `position`-th terminal's first connection.
  Clock::time_point first(std::size_t position) const;
  // Takes the next free turn, now at the earliest.
  Clock::time_point again();

 private:
  // `count` gaps, or a time no run reaches when that is further.
  Clock::duration turns(std::size_t count) const;

  std::mutex lock_;
  Clock::duration gap_;
  Clock::time_point start_;
  Clock::time_point next_;
};

// What the terminals share beyond the run itself. The run and every
// terminal hold it, and the last to let go frees it: a terminal ending as
// the run returns, or running on after it, still has it.
struct Shared {
  explicit Shared(FleetRun& fleet);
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

// One terminal's run from its first connection to its last, whichever
// engine runs it and however it waits: its trace, its turns, its pauses
// between connections, the TLS session it resumes, and the counts of how
// each connection and session went. The engine waits and connects; this
// keeps the books.
class TerminalLife {
 public:
  // Opens the terminal's trace file in -trace's folder (one that cannot be
  // written is logged, and the terminal runs without).
  TerminalLife(Shared& shared, TerminalRun& t, std::size_t position);
  ~TerminalLife();
  TerminalLife(const TerminalLife&) = delete;
  TerminalLife& operator=(const TerminalLife&) = delete;

  Trace& trace() { return trace_; }
  // The session to offer the gateway for resumption.
  const TlsSession& tlsSession() const { return tlsSession_; }

  // The turn of the next connection.
  Clock::time_point nextTurn();
  // Counts a failed attempt to connect, with its line in the trace.
  void connectFailed(const Error& error);
  // Counts a connection made (its TLS handshake, full or resumed); the
  // terminal is up.
  void connected(const GatewayConnection& connection);
  // Counts how the session on `connection` ended after `lasted`, logging
  // its fatal error, and keeps the connection's TLS session.
  void sessionOver(const GatewayConnection& connection, Clock::duration lasted,
                   const Result<SessionOutcome>& outcome);
  // The pause before connecting again; the terminal is down meanwhile.
  std::chrono::milliseconds pause();

 private:
  Shared& shared_;
  TerminalRun& t_;
  const std::size_t position_;
  std::FILE* file_;
  Trace trace_;
  Backoff backoff_;
  TlsSession tlsSession_;
};

// Counts an ending that is not a session's (a terminal that could not
// start, say).
void record(Shared& shared, TerminalRun& t, Outcome outcome, std::string ended);
// Marks the terminal done, once, at its very end.
void finished(Shared& shared, TerminalRun& t);

class Engine {
 public:
  virtual ~Engine() = default;
  // Starts every terminal of the run; each calls finished() at its end.
  virtual void start(const std::shared_ptr<Shared>& shared) = 0;
  // Ends every session now and keeps the terminals from connecting again;
  // from any thread.
  virtual void stop() = 0;
};

// A thread per terminal, each running the blocking session.
std::unique_ptr<Engine> threadEngine(FleetRun& fleet);
// The system's way: event loops on Linux, threads on Windows.
std::unique_ptr<Engine> systemEngine(FleetRun& fleet);

}  // namespace tavrin::fleet
