/*
 * Maps a connection error's kind to the outcome counted for it, decides which outcomes fail the
 * run, and words a terminal's last ending for the outputs.
 */
#include "fleet/outcome.h"

namespace tavrin::fleet {

bool isFailure(Outcome outcome) {
  switch (outcome) {
    case Outcome::ClosedByGateway:
    case Outcome::ClosedByScenario:
    case Outcome::Stopped:
      return false;
    // Whatever is not listed above counts as a failure, so a new outcome fails the run until it is
    // added to those cases.
    default:
      return true;
  }
}

Outcome classifyConnectFailure(const Error& error) {
  // By the kind the connection gave, never by the text: a host name may
  // hold any word.
  switch (error.kind) {
    case ErrorKind::ConnectionRefused:
      return Outcome::Refused;
    case ErrorKind::CertificateRejected:
      return Outcome::TlsCertificate;
    case ErrorKind::TlsHandshake:
      return Outcome::TlsHandshake;
    case ErrorKind::None:
    case ErrorKind::NameNotResolved:
    case ErrorKind::ConnectFailed:
      break;
  }
  return Outcome::ConnectOther;
}

std::string endText(const TerminalEnd& end) {
  switch (end.kind) {
    case EndKind::None:
      return "stopped before connecting";
    case EndKind::ConnectFailed:
      return "failed to connect: " + end.detail;
    case EndKind::StoppedWhileConnecting:
      return "stopped while connecting";
    case EndKind::DurationOverWhileConnecting:
      return "duration over while connecting";
    case EndKind::ClosedByGateway:
      return "closed by gateway";
    case EndKind::ReadFailed:
      return "read failed: " + end.detail;
    case EndKind::EndedByScenario:
      return end.detail;
    case EndKind::Stopped:
      return "stopped";
    case EndKind::DurationOver:
      return "duration over";
    case EndKind::Error:
      return "error: " + end.detail;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new EndKind.
  return {};
}

}  // namespace tavrin::fleet
