#include "fleet/pacing.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "console/log.h"
#include "fleet/options.h"
#include "platform/entropy.h"

namespace tavrin::fleet {
namespace {

using std::chrono::milliseconds;

// Turns further ahead than this never come: a list longer than -count
// allows, from a terminals file, at a slow ramp. Far beyond any run, and
// near enough that the clock's arithmetic on it cannot overflow.
constexpr Clock::duration kNever = std::chrono::hours(24 * 365 * 100);

std::mt19937_64 engineFor(std::uint64_t seed, std::size_t position) {
  const std::uint64_t at = position;
  std::seed_seq words{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                      static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at >> 32)};
  return std::mt19937_64(words);
}

}  // namespace

Ramp::Ramp(double rate, std::size_t terminals, Clock::time_point start)
    : gap_(std::chrono::duration_cast<Clock::duration>(rampGap(rate))),
      start_(start),
      next_(start_ + turns(terminals)) {}

Clock::time_point Ramp::first(std::size_t position) const { return start_ + turns(position); }

Clock::time_point Ramp::again(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  const Clock::time_point rampNow = heldSince_.value_or(now) - held_;
  const Clock::time_point turn = std::max(rampNow, next_);
  next_ = turn + gap_;
  return turn;
}

std::optional<Clock::time_point> Ramp::when(Clock::time_point turn) {
  std::lock_guard<std::mutex> guard(lock_);
  if (heldSince_) return std::nullopt;
  return turn + held_;
}

void Ramp::hold(Clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!heldSince_) heldSince_ = now;
}

void Ramp::release(Clock::time_point later) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!heldSince_) return;
  held_ += std::max(Clock::duration::zero(), later - *heldSince_);
  heldSince_.reset();
}

Clock::duration Ramp::turns(std::size_t count) const {
  if (count >= static_cast<std::size_t>(kNever / gap_)) return kNever;
  return gap_ * static_cast<Clock::rep>(count);
}

LoopPlan loopsFor(std::size_t cores, std::size_t terminals, double ramp, bool tls) {
  cores = std::max<std::size_t>(1, cores);
  // The ramp's shares are bounded before they are made counts: -ramp goes
  // up to a million.
  const auto share = [cores](double loops) {
    return static_cast<std::size_t>(std::min(std::ceil(loops), static_cast<double>(cores)));
  };
  const std::size_t forTerminals = std::max<std::size_t>(
      1, std::min((terminals + kTerminalsPerLoop - 1) / kTerminalsPerLoop, cores));
  if (tls && terminals > 0 && forTerminals < cores) {
    const std::size_t openers =
        std::min({share(ramp / kHandshakesPerOpener), cores - forTerminals, terminals});
    if (openers > 0) return {forTerminals, openers};
  }
  const std::size_t forRamp = share(ramp / (tls ? kHandshakesPerLoop : kConnectionsPerLoop));
  const std::size_t needed = std::max(forTerminals, forRamp);
  return {std::max<std::size_t>(1, std::min({needed, cores, terminals})), 0};
}

Backoff::Backoff(std::uint64_t seed, std::size_t position)
    : random_(engineFor(seed, position)), current_(kFirstBackoff) {}

milliseconds Backoff::next() {
  milliseconds base = current_;
  current_ = std::min(current_ * 2, kLongestBackoff);
  std::uniform_real_distribution<double> spread(0.75, 1.25);
  return milliseconds(static_cast<long long>(static_cast<double>(base.count()) * spread(random_)));
}

void Backoff::reset() { current_ = kFirstBackoff; }

std::uint64_t pauseSeed(std::uint64_t (*entropy)()) {
  const platform::Seed seed = platform::drawSeed(entropy);
  // The terminals still draw apart by their positions; only the run's
  // pauses could now be foretold.
  if (seed.failure) {
    log::line("no system random source (" + *seed.failure +
              "): the reconnection pauses are drawn from the clock");
  }
  return seed.value;
}

}  // namespace tavrin::fleet
