// How each connection attempt and session of a fleet's terminals ended:
// the outcome counted for the run (and whether it fails the run), and
// the terminal's own last ending with the text the report shows for it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/result.h"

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

// How a terminal's latest connection attempt or session ended.
enum class EndKind {
  None,                         // nothing yet: a terminal done so was stopped before its turn
  ConnectFailed,                // detail: the connection's error
  StoppedWhileConnecting,
  DurationOverWhileConnecting,
  ClosedByGateway,
  ReadFailed,                   // detail: the read's error
  EndedByScenario,              // detail: the scenario's reason
  Stopped,
  DurationOver,
  Error,                        // detail: the fatal error (a session's, or the engine's)
};

struct TerminalEnd {
  EndKind kind = EndKind::None;
  std::string detail;
};

// The text the outputs show for `end` ("closed by gateway", "failed to
// connect: DETAIL", ...).
std::string endText(const TerminalEnd& end);

}  // namespace tavrin::fleet
