#include "fleet/options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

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

// The system clock's range in whole seconds since the epoch: its first and
// last whole seconds (about 1677 to 2262 for a clock of 64-bit
// nanoseconds).
constexpr std::int64_t kFirstClockSecond =
    std::chrono::ceil<std::chrono::seconds>(
        std::chrono::system_clock::time_point::min().time_since_epoch())
        .count();
constexpr std::int64_t kLastClockSecond =
    std::chrono::floor<std::chrono::seconds>(
        std::chrono::system_clock::time_point::max().time_since_epoch())
        .count();
// A count of seconds past both ends of the range.
constexpr std::int64_t kNoClockTime = std::int64_t{1} << 40;
static_assert(kLastClockSecond < kNoClockTime && -kNoClockTime < kFirstClockSecond);

// Second `second` since the epoch as RFC 3339 in UTC.
std::string utcText(std::int64_t second) {
  using namespace std::chrono;
  const sys_seconds at{seconds(second)};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// The time `wholeSeconds` and `nanos` (0 to 999999999) after the epoch,
// when it lies within the system clock's whole seconds; else the range as
// the error. Beyond it the clock's count would overflow.
Result<std::chrono::system_clock::time_point> clockTime(std::int64_t wholeSeconds,
                                                        std::int64_t nanos) {
  using namespace std::chrono;
  if (wholeSeconds < kFirstClockSecond || wholeSeconds > kLastClockSecond ||
      (wholeSeconds == kLastClockSecond && nanos > 0)) {
    return Error{"a time from " + utcText(kFirstClockSecond) + " to " +
                 utcText(kLastClockSecond)};
  }
  using Ticks = system_clock::duration;
  return system_clock::time_point(duration_cast<Ticks>(seconds(wholeSeconds)) +
                                  duration_cast<Ticks>(nanoseconds(nanos)));
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseStartAt(std::string_view text) {
  using namespace std::chrono;
  const Error bad{"RFC 3339 (2026-12-16T10:00:00Z) or seconds since the epoch"};
  auto number = [&text](std::size_t at, std::size_t digits) -> std::optional<int> {
    if (at + digits > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  // The digits of a fraction from `at` as nanoseconds; those past the
  // ninth are dropped. Moves `at` past them all.
  auto fraction = [&text](std::size_t& at) {
    std::int64_t nanos = 0;
    std::int64_t scale = 100'000'000;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
      nanos += (text[at] - '0') * scale;
      scale /= 10;
    }
    return nanos;
  };
  if (text.find('-') == std::string_view::npos) {
    // Seconds since the epoch, perhaps with a fraction: digits, with one
    // point anywhere among them.
    std::size_t at = 0;
    std::int64_t whole = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
      // Past any time the clock holds, and still far from overflowing.
      if (whole < kNoClockTime) whole = whole * 10 + (text[at] - '0');
    }
    std::size_t digits = at;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
      const std::size_t first = ++at;
      nanos = fraction(at);
      digits += at - first;
    }
    if (digits == 0 || at != text.size()) return bad;
    return clockTime(whole, nanos);
  }
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  const auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2),
             mi = number(14, 2), s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return bad;
  }
  const year_month_day date{year(*y), month(static_cast<unsigned>(*mo)),
                            day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 60) return bad;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t first = ++at;
    nanos = fraction(at);
    if (at == first) return bad;
  }
  minutes offset{0};
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z') && at + 1 == text.size()) {
    // UTC
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') &&
             text[at + 3] == ':') {
    const auto oh = number(at + 1, 2), om = number(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return bad;
    offset = hours(*oh) + minutes(*om);
    if (text[at] == '-') offset = -offset;
  } else {
    return bad;
  }
  // In whole seconds first, which hold any year of four digits.
  const seconds local = sys_days(date).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*s);
  return clockTime((local - offset).count(), nanos);
}

// The rate must not be 0. Within the bounds the quotient runs from 1,000 to 10^12, which a 64-bit
// count holds easily; a rate of 0.3 gives 3,333,333,333 ns.
std::chrono::nanoseconds rampGap(double rate) {
  return std::chrono::nanoseconds(std::llround(1e9 / rate));
}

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
      {"listen", "HOST:PORT", "Serve metrics, a live page and its API on HOST:PORT (PORT: loopback)"},
      {"interval", "D", "Add an entry to the report's time series every D (default 5s)"},
      {"start-at", "TIME", "Wait until TIME (RFC 3339 or seconds since the epoch) before the ramp"},
      {"threshold", "EXPR", "Check EXPR at the end, such as PAY.advice.p99<5ms (repeatable)"},
      {"html", "FILE", "Write an HTML report with charts to FILE at the end"},
      {"ack-timeout", "D", "Count an advice unacknowledged after D without its acknowledgement (default 30s)"},
      {"junit", "FILE", "Write the thresholds and the gateway's checks as JUnit XML to FILE at the end"},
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
      if (d.value().count() == 0) return badValue(value, name, "a duration above 0");
      options.duration = d.value();
    } else if (name == "reconnect") {
      options.reconnect = value == "true";
    } else if (name == "report") {
      options.reportFile = value;
    } else if (name == "trace") {
      options.traceDir = value;
    } else if (name == "listen") {
      Result<web::Endpoint> at = web::parseEndpoint(value);
      if (!at) return badValue(value, name, at.error().message);
      options.listen = at.value();
    } else if (name == "interval") {
      Result<std::chrono::milliseconds> d = domain::parseDuration(value);
      if (!d) return badValue(value, name, d.error().message);
      if (d.value() < std::chrono::seconds(1)) return badValue(value, name, "at least 1s");
      options.interval = d.value();
    } else if (name == "start-at") {
      Result<std::chrono::system_clock::time_point> at = parseStartAt(value);
      if (!at) return badValue(value, name, at.error().message);
      options.startAt = at.value();
    } else if (name == "threshold") {
      Result<Threshold> t = parseThreshold(value);
      if (!t) return badValue(value, name, t.error().message);
      options.thresholds.push_back(std::move(t).value());
    } else if (name == "html") {
      if (value.empty()) return badValue(value, name, "a file name");
      options.htmlFile = value;
    } else if (name == "ack-timeout") {
      Result<std::chrono::milliseconds> d = domain::parseDuration(value);
      if (!d) return badValue(value, name, d.error().message);
      if (d.value().count() == 0) return badValue(value, name, "a duration above 0");
      options.ackTimeout = d.value();
    } else if (name == "junit") {
      if (value.empty()) return badValue(value, name, "a file name");
      options.junitFile = value;
    } else if (name == "shard") {
      std::size_t slash = value.find('/');
      std::optional<std::size_t> k, n;
      if (slash != std::string::npos) {
        k = wholeNumber(std::string_view(value).substr(0, slash));
        n = wholeNumber(std::string_view(value).substr(slash + 1));
      }
      if (!k || !n || *n == 0 || *k >= *n) {
        return badValue(value, name, "K/N with 0 <= K < N");
      }
      options.shardIndex = *k;
      options.shardCount = *n;
    }
  }
  if (counted == listed) {
    return Error{counted ? "give either -count or -terminals, not both"
                         : "give -count N or -terminals FILE"};
  }
  return {};
}

}  // namespace tavrin::fleet
