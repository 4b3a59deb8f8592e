// The command line of a fleet: the six switches of the single program, with
// the same meaning, plus the fleet's own options.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fleet/thresholds.h"
#include "switches.h"
#include "web/http_server.h"

namespace tavrin::fleet {

struct Options {
  Argument arguments;
  std::size_t count = 0;          // -count N
  std::string terminalsFile;      // -terminals FILE
  double ramp = 200;              // -ramp R: new connections per second
  std::optional<std::chrono::milliseconds> duration;  // -duration D
  bool reconnect = false;         // -reconnect
  std::string reportFile;         // -report FILE
  std::string traceDir;           // -trace DIR
  std::size_t shardIndex = 0;     // -shard K/N
  std::size_t shardCount = 1;
  std::optional<web::Endpoint> listen;              // -listen HOST:PORT
  std::chrono::milliseconds interval{5000};         // -interval D
  std::optional<std::chrono::system_clock::time_point> startAt;  // -start-at TIME
  std::vector<Threshold> thresholds;                // -threshold EXPR, repeatable
  std::string htmlFile;                             // -html FILE
  std::chrono::milliseconds ackTimeout{30000};      // -ack-timeout D
  std::string junitFile;                            // -junit FILE
};

// -start-at's TIME: RFC 3339 (2026-12-16T10:00:00Z, fractions and offsets
// allowed) or seconds since the epoch. Fails for any other text, and for a
// time beyond the system clock's whole seconds (1677-09-21T00:12:44Z to
// 2262-04-11T23:47:16Z for its 64-bit nanoseconds), naming that range.
Result<std::chrono::system_clock::time_point> parseStartAt(std::string_view text);

// The bounds of -ramp and -count. -ramp R gives each new connection a turn
// 1/R seconds after the one before, kept as a whole number of nanoseconds
// (rampGap): from 1 microsecond (a million a second, beyond what one
// machine opens) to 1000 seconds. A million terminals, a thread each, is
// beyond what one process runs. The turn of the last of the longest
// counted list, 1000 s times a million, is some 32 years away: every turn
// is an exact product, far inside the clock's 64-bit range.
inline constexpr double kLeastRamp = 0.001;
inline constexpr double kMostRamp = 1'000'000;
inline constexpr std::size_t kMostCount = 1'000'000;

// The time between two turns of -ramp `rate` (kLeastRamp to kMostRamp):
// 1/rate seconds to the nearest nanosecond.
std::chrono::nanoseconds rampGap(double rate);

// The options beyond the six switches, for the parser and the usage text.
const std::vector<ExtraOption>& fleetOptions();

// Reads the extra options of `outcome` (parsed with fleetOptions()) into
// `options`. Fails with the message for a bad value (naming it; numbers
// out of their bounds included), a missing or doubled choice between
// -count and -terminals, or an impossible shard.
Status readFleetOptions(const SwitchOutcome& outcome, Options& options);

}  // namespace tavrin::fleet
