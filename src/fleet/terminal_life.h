// One terminal's life in a fleet, from its first connection to its last,
// written once as a coroutine over the waits its engine gives it
// (TerminalWaits): the ramp's turn, the connect, the session, the pause
// before connecting again. The loop engine waits with the loop's timers
// and sockets, the thread engine with blocking calls, and the unit tests
// with a script on a virtual clock. The life keeps the books: the
// terminal's phase, its trace, the counts of how each connection and
// session went, its pauses and the TLS session it resumes.
#pragma once

#include <cstddef>

#include "console/trace.h"
#include "fleet/engine.h"
#include "gateway.h"
#include "session.h"
#include "support/result.h"
#include "support/task.h"

namespace tavrin::fleet {

// What the life learns of a connection made.
struct Connected {
  GatewayConnection::OpenTimes times;
  bool resumed = false;  // the TLS handshake resumed the session offered
};

// How a session went, and the TLS session its connection leaves for the
// next one (empty when there is none).
struct Served {
  Result<SessionOutcome> outcome = Error{""};
  TlsSession tlsSession;
};

// What a terminal's life waits on, given by its engine. Each is awaited
// on the thread the life runs on; an engine whose waits block finishes
// each before it returns, and the whole life then runs within one call.
class TerminalWaits {
 public:
  virtual ~TerminalWaits() = default;
  // Until `at`, the ramp's turn for a new connection: true then, false
  // when stopped first. A wait of its own, so that an engine may hold new
  // connections back.
  virtual Task<bool> turn(Clock::time_point at) = 0;
  // Until `at`, the pause before connecting again: true then, false when
  // stopped first.
  virtual Task<bool> pause(Clock::time_point at) = 0;
  // Connects to the terminal's gateway, offering `resume`, and keeps the
  // connection for serve(). A stop may end it early with a failure.
  virtual Task<Result<Connected>> connect(TlsSession resume) = 0;
  // Runs the session on the connection connect() made, with `trace` and
  // `observer`, until it ends (at its start when stopped meanwhile), then
  // lets the connection go.
  virtual Task<Served> serve(Trace trace, SessionObserver& observer) = 0;
  // Whether the engine has stopped the terminal.
  virtual bool stopped() const = 0;
  virtual Clock::time_point now() const = 0;
};

// Runs `t`, the `position`-th terminal of the run, until its last
// connection has ended or a stop came, then marks it done: the last thing
// it touches of the terminal.
Task<> terminalLife(Shared& shared, TerminalRun& t, std::size_t position, TerminalWaits& waits);

// Ends a terminal that cannot start (no thread for it, say): logs `error`
// and marks the terminal done with it.
void cannotStart(Shared& shared, TerminalRun& t, const Error& error);

}  // namespace tavrin::fleet
