// The terminals of a fleet: counted up from the configured terminal id, or
// read from a CSV file, and the share of them one machine runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/config.h"
#include "support/result.h"

namespace tavrin::fleet {

// One terminal's identity; whatever a terminal does not name comes from
// config.yaml.
struct Terminal {
  std::string Tid;    // tid
  std::string Mid;    // mid
  std::string Token;  // token
  std::string Card;   // card
  std::string Batch;  // batch
};

// `count` terminals whose tid is the configured one with its trailing
// decimal number counted up, its width kept (T0000001, T0000002, ...; a
// number that outgrows its width grows a digit). Fails when the tid does
// not end in a digit or `count` is 0.
Result<std::vector<Terminal>> countedTerminals(const domain::Config& config, std::size_t count);

// Terminals from CSV text: a header row naming any of tid, mid, token, card
// and batch, then one row per terminal with as many fields (RFC 4180
// quoting; CR LF or LF line ends; blank lines skipped). Missing columns
// come from `config`. Fails, naming the line, on an unknown or repeated
// column, a row of another width, an unfinished quote, a repeated tid or
// no terminal at all.
Result<std::vector<Terminal>> terminalsFromCsv(std::string_view text,
                                               const domain::Config& config);

// The terminals at positions k, k+N, k+2N, ... (0-based), so that N
// machines running shards 0 to N-1 run every terminal exactly once.
std::vector<Terminal> shardOf(const std::vector<Terminal>& all, std::size_t k, std::size_t n);

// `config` with the identity of `terminal`.
domain::Config configFor(const domain::Config& config, const Terminal& terminal);

}  // namespace tavrin::fleet
