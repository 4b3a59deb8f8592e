// Seeds for the programs' random draws (retrieval reference codes, the
// behaviour scenarios' draws, the fleet's reconnection pauses): from the
// system's random source, or from the clocks where the system has none, so
// that a run goes on either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::platform {

// 64 bits from the system's random source (std::random_device); throws a
// std::exception where there is none.
std::uint64_t systemEntropy();

struct Seed {
  std::uint64_t value = 0;
  // None when `value` came from the random source; otherwise what it said
  // when it failed, and `value` came from the clocks.
  std::optional<std::string> failure;
};

// A seed from `entropy` (systemEntropy unless a test gives another); when
// that throws, from the steady and the system clocks instead.
Seed drawSeed(std::uint64_t (*entropy)() = systemEntropy);

}  // namespace tavrin::platform
