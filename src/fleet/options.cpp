/*
 * Turns the fleet's share of the command line into Options. fleetOptions() tells the parser which
 * names to accept, and readFleetOptions() takes the parsed name and value pairs, converts each
 * text and stops at the first bad one. The choice between -count and -terminals is checked after
 * the loop, so a bad value is reported ahead of a bad choice. Fields read before a failure stay
 * set, so the Options are not to be used after one.
 */
#include "fleet/options.h"

#include <charconv>
#include <cmath>

#include "domain/scenario.h"

namespace tavrin::fleet {
namespace {

// Reads digits only and must use up the whole text: "1e3" stops at the e, "-1" fails at the sign,
// and a number too large for size_t fails instead of wrapping round.
std::optional<std::size_t> wholeNumber(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

Error badValue(const std::string& value, const std::string& name, std::string_view what) {
  return Error{"invalid value \"" + value + "\" for -" + name + ": " + std::string(what)};
}

}  // namespace

// The rate must not be 0. Within the bounds the quotient runs from 1,000 to 10^12, which a 64-bit
// count holds easily; a rate of 0.3 gives 3,333,333,333 ns.
std::chrono::nanoseconds rampGap(double rate) {
  return std::chrono::nanoseconds(std::llround(1e9 / rate));
}

// Each name here needs its branch in readFleetOptions, which passes over a name it does not know
// without an error.
const std::vector<ExtraOption>& fleetOptions() {
  static const std::vector<ExtraOption> kOptions = {
      {"count", "N", "Run N terminals counted up from the configured tid"},
      {"terminals", "FILE", "Run the terminals of a CSV file (columns tid, mid, token, card, batch)"},
      {"ramp", "R", "Open at most R new connections per second (default 200)"},
      {"duration", "D", "End every session after D, such as 90s or 10m"},
      {"reconnect", "", "Connect again, with a growing pause, when a session ends"},
      {"report", "FILE", "Write a JSON report to FILE at the end"},
      {"trace", "DIR", "Write each terminal's trace to DIR/TID.log"},
      {"shard", "K/N", "Run only the terminals at positions K modulo N"},
  };
  return kOptions;
}

Status readFleetOptions(const SwitchOutcome& outcome, Options& options) {
  options.arguments = outcome.arguments;
  bool counted = false;
  bool listed = false;
  for (const auto& [name, value] : outcome.extras) {
    if (name == "count") {
      std::optional<std::size_t> n = wholeNumber(value);
      if (!n || *n == 0 || *n > kMostCount) {
        return badValue(value, name, "a whole number from 1 to " + std::to_string(kMostCount));
      }
      options.count = *n;
      counted = true;
    } else if (name == "terminals") {
      if (value.empty()) return badValue(value, name, "a file name");
      options.terminalsFile = value;
      listed = true;
    } else if (name == "ramp") {
      double rate = 0;
      // from_chars ignores the locale, so the decimal sign is a point everywhere. It also accepts
      // "inf" and "nan", which leaves those to the range check.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
      // Written so that NaN fails too.
      if (ec != std::errc() || end != value.data() + value.size() ||
          !(rate >= kLeastRamp && rate <= kMostRamp)) {
        return badValue(value, name, "a number of connections per second from 0.001 to 1000000");
      }
      options.ramp = rate;
    } else if (name == "duration") {
      Result<std::chrono::milliseconds> d = domain::parseDuration(value);
      if (!d) return badValue(value, name, d.error().message);
      // Tested after conversion, so that a text such as 0.4ms, which comes to 0 milliseconds, is
      // refused too.
      if (d.value().count() == 0) return badValue(value, name, "a duration above 0");
      options.duration = d.value();
    } else if (name == "reconnect") {
      options.reconnect = value == "true";
    } else if (name == "report") {
      options.reportFile = value;
    } else if (name == "trace") {
      options.traceDir = value;
    } else if (name == "shard") {
      std::size_t slash = value.find('/');
      std::optional<std::size_t> k, n;
      if (slash != std::string::npos) {
        // Without a slash both numbers stay unset and fail the check below. With "1/2/3" the
        // second part is "2/3", which is not a whole number.
        k = wholeNumber(std::string_view(value).substr(0, slash));
        n = wholeNumber(std::string_view(value).substr(slash + 1));
      }
      // K counts from 0, so 4/5 is the last of five shards and 5/5 is refused.
      if (!k || !n || *n == 0 || *k >= *n) {
        return badValue(value, name, "K/N with 0 <= K < N");
      }
      options.shardIndex = *k;
      options.shardCount = *n;
    }
  }
  // The two are equal when both or neither were given; counted then tells which message fits.
  if (counted == listed) {
    return Error{counted ? "give either -count or -terminals, not both"
                         : "give -count N or -terminals FILE"};
  }
  return {};
}

}  // namespace tavrin::fleet
