// The terminal's side of the gateway session: the opening messages, the
// read loop with its dispatch, and sendMessage, through which every
// outgoing message goes. Everything one session owns lives in its
// `Session`, so that one process can run one terminal or a fleet of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "argument.h"
#include "console/trace.h"
#include "domain/config.h"
#include "framing.h"
#include "metrics.h"
#include "support/result.h"

namespace tavrin {

class GatewayConnection;

// Lets another thread end a session early: its pauses end at once and its
// connection is shut down. A session without one can only end by itself.
class Stopper {
 public:
  // Waits `duration`, or less once stop() was called. Returns false when
  // stopped.
  bool pause(std::chrono::nanoseconds duration);
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopped_ = false;
};

// One session's state, created by the program's driver for each terminal
// and handed by reference to every handler of that session.
struct Session {
  Session(const domain::Config& config, const Argument& arguments, Trace trace)
      : config(config), arguments(arguments), trace(trace) {}

  const domain::Config& config;
  const Argument& arguments;
  Trace trace;
  Recorder recorder;
  Stopper* stopper = nullptr;

  // The rest is the session's own and set up by listen.
  std::optional<BufferedWriter> writer;
  // The authorisation code of the last advice built; the first is 1.
  std::int64_t authCode = 0;
  // Set by endSession: why the session ends after the running handler.
  std::optional<std::string> endReason;
  // Pauses asked for while the current request is handled, so that the
  // latency the terminal adds can be told from the latency it must add.
  std::chrono::nanoseconds paused{0};
  std::optional<RequestKind> currentKind;
};

// Pauses the session for `duration` (asleep, not polling), first showing
// what it printed. Counts as a pause the terminal must make.
void pause(Session& session, std::chrono::nanoseconds duration);

// Appends `message` to the session writer, pauses 100 ms, then flushes.
// A failed append is logged and returned without flushing; a failed flush
// is logged and returned. Once a write has failed, every later call fails
// with the same error.
Status sendMessage(Session& session, std::string_view message);

// Ends the session once the running handler returns: the session logs
// `reason`, closes the connection (TLS: with its closing message) and
// returns as when the gateway closes the stream.
void endSession(Session& session, std::string reason);

// How a session ended, when it did not fail.
enum class SessionEnd { ClosedByGateway, ReadFailed, EndedByScenario, Stopped };

// What ended it: `end`, and for a read failure its text (already logged).
struct SessionOutcome {
  SessionEnd end = SessionEnd::ClosedByGateway;
  std::string detail;
};

// Runs the session on `conn` until the gateway closes the stream, a read
// fails, a handler ends the session or its stopper stops it. Returns the
// error that must end the session at once (an undecodable message, an
// IRIS acknowledgement that could not be sent, ...), which the caller logs.
Result<SessionOutcome> listen(GatewayConnection& conn, Session& session);

}  // namespace tavrin
