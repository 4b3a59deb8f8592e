// The command line of a fleet: the six switches of the single program, with
// the same meaning, plus the fleet's own options.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "switches.h"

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
};

// The options beyond the six switches, for the parser and the usage text.
const std::vector<ExtraOption>& fleetOptions();

// Reads the extra options of `outcome` (parsed with fleetOptions()) into
// `options`. Fails with the message for a bad value, a missing or doubled
// choice between -count and -terminals, or an impossible shard.
Status readFleetOptions(const SwitchOutcome& outcome, Options& options);

}  // namespace tavrin::fleet
