#include "platform/entropy.h"

#include <chrono>
#include <exception>
#include <random>

namespace tavrin::platform {

std::uint64_t systemEntropy() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

Seed drawSeed(std::uint64_t (*entropy)()) {
  try {
    return Seed{entropy(), {}};
  } catch (const std::exception& e) {
    // Runs still differ, which is all a simulated draw needs; only what a
    // run draws could now be foretold.
    return Seed{static_cast<std::uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    static_cast<std::uint64_t>(
                        std::chrono::system_clock::now().time_since_epoch().count()),
                e.what()};
  }
}

}  // namespace tavrin::platform
