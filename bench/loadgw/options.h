// loadgw's command line: every option with its default, and the checks and
// derived values (the self-test's terminal count, the run's time limit)
// that the rest of the program relies on.
#pragma once

#include <string>

namespace loadgw {

struct Options {
  int port = 0;
  std::string portFile;
  std::string cert, key;          // TLS when both are given
  bool tls = false;               // with --self-test: TLS with a generated certificate
  int tickets = -1;               // TLS 1.3 session tickets per handshake; <0: OpenSSL's default
  long connections = 0;           // terminals to wait for before paying; 0: pay from AUTH on
  double rampTimeout = 300;
  double settle = 1;
  double duration = 10;
  long payments = 0;              // total PAYs to send; 0: the duration decides
  double thinkMs = 0;
  double rate = 0;                // PAYs per second across all terminals; 0: no cap
  double spread = -1;             // first PAYs spread over this many s; <0: one payment cycle
  std::string amount = "10.00";
  double pauseMs = 100;           // the terminal's mandated pause before each reply
  double replyTimeout = 30;
  double grace = 10;
  double hold = 0;                // after draining, keep the connections open this long
  double dropPerMinute = 0;       // percent of the connections dropped per minute
  std::string dropHow = "close";  // close (FIN, TLS closing message) or reset (RST)
  bool dropAfterAuth = false;     // drop each connection as soon as its AUTH is answered
  int threads = 1;
  bool progress = false;
  bool authReply = true;
  double maxTime = 0;
  std::string json;
  bool selfTest = false;
  std::string loadterm;
  double terminalPauseMs = 0;
  double terminalRamp = 0;
  // Faults, to judge the terminals' checks of a gateway by: each a
  // fraction of the advices (or PAYs), or a number of connections.
  std::string ackDelay;           // fixed:MS, uniform:LO:HI or exp:MEAN (ms); "" none
  double unacked = 0;             // advices left without their acknowledgement
  double refused = 0;             // acknowledgements with result DECLINED
  double repeat = 0;              // PAYs sent again with the id of the one before
  double unknownAcks = 0;         // advices followed by an acknowledgement of an unknown id
  double duplicateAcks = 0;       // acknowledgements sent twice
  long undecodable = 0;           // connections sent a message that is not JSON after an advice
  long unknownTypes = 0;          // connections sent a message of an unknown type after AUTH
};

// A delay drawn for a delayed acknowledgement, in ns.
struct AckDelay {
  enum Kind { kNone, kFixed, kUniform, kExponential } kind = kNone;
  double a = 0, b = 0;  // ms: the value; the bounds; the mean
};
// Reads --ack-delay's text; exits with status 2 when it cannot.
AckDelay parseAckDelay(const std::string& text);

// The options of `argv`; prints the usage and exits on --help (status 0)
// and on any mistake (status 2).
Options parseOptions(int argc, char** argv);

}  // namespace loadgw
