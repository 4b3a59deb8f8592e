#include "fleet/options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "domain/scenario.h"
#include "support/datetime.h"
#include "support/whole_number.h"

namespace tavrin::fleet {
namespace {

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
  return datetime::utcText(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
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

std::chrono::nanoseconds rampGap(double rate) {
  return std::chrono::nanoseconds(std::llround(1e9 / rate));
}

namespace {

// One option of the fleet: its usage, and what its value does to the
// options. A reader fails with what the value should have been.
struct FleetOption {
  ExtraOption usage;
  Status (*read)(const std::string& value, Options& options);
};

Status readDuration(const std::string& value, std::chrono::milliseconds& out,
                    std::chrono::milliseconds least, std::string_view tooShort) {
  Result<std::chrono::milliseconds> d = domain::parseDuration(value);
  if (!d) return d.error();
  if (d.value() < least) return Error{std::string(tooShort)};
  out = d.value();
  return {};
}

Status readFileName(const std::string& value, std::string& out) {
  if (value.empty()) return Error{"a file name"};
  out = value;
  return {};
}

const FleetOption kFleetOptions[] = {
    {{"count", "N", "Run N terminals counted up from the configured tid"},
     [](const std::string& value, Options& o) -> Status {
       std::optional<std::uint64_t> n = wholeNumber(value);
       if (!n || *n == 0 || *n > kMostCount) {
         return Error{"a whole number from 1 to " + std::to_string(kMostCount)};
       }
       o.count = *n;
       return {};
     }},
    {{"terminals", "FILE", "Run the terminals of a CSV file (columns tid, mid, token, card, batch)"},
     [](const std::string& value, Options& o) { return readFileName(value, o.terminalsFile); }},
    {{"ramp", "R", "Open at most R new connections per second (default 200)"},
     [](const std::string& value, Options& o) -> Status {
       double rate = 0;
       auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rate);
       // Written so that NaN fails too.
       if (ec != std::errc() || end != value.data() + value.size() ||
           !(rate >= kLeastRamp && rate <= kMostRamp)) {
         return Error{"a number of connections per second from 0.001 to 1000000"};
       }
       o.ramp = rate;
       return {};
     }},
    {{"duration", "D", "End every session after D, such as 90s or 10m"},
     [](const std::string& value, Options& o) -> Status {
       std::chrono::milliseconds d{};
       Status read = readDuration(value, d, std::chrono::milliseconds(1), "a duration above 0");
       if (read) o.duration = d;
       return read;
     }},
    {{"reconnect", "", "Connect again, with a growing pause, when a session ends"},
     [](const std::string& value, Options& o) -> Status {
       o.reconnect = value == "true";
       return {};
     }},
    {{"report", "FILE", "Write a JSON report to FILE at the end"},
     [](const std::string& value, Options& o) -> Status {
       o.reportFile = value;
       return {};
     }},
    {{"trace", "DIR", "Write each terminal's trace to DIR/TID.log"},
     [](const std::string& value, Options& o) -> Status {
       o.traceDir = value;
       return {};
     }},
    {{"shard", "K/N", "Run only the terminals at positions K modulo N"},
     [](const std::string& value, Options& o) -> Status {
       const std::size_t slash = value.find('/');
       std::optional<std::uint64_t> k, n;
       if (slash != std::string::npos) {
         k = wholeNumber(std::string_view(value).substr(0, slash));
         n = wholeNumber(std::string_view(value).substr(slash + 1));
       }
       if (!k || !n || *n == 0 || *k >= *n) return Error{"K/N with 0 <= K < N"};
       o.shardIndex = *k;
       o.shardCount = *n;
       return {};
     }},
    {{"listen", "HOST:PORT", "Serve metrics, a live page and its API on HOST:PORT (PORT: loopback)"},
     [](const std::string& value, Options& o) -> Status {
       Result<web::Endpoint> at = web::parseEndpoint(value);
       if (!at) return at.error();
       o.listen = at.value();
       return {};
     }},
    {{"interval", "D", "Add an entry to the report's time series every D (default 5s)"},
     [](const std::string& value, Options& o) {
       return readDuration(value, o.interval, std::chrono::seconds(1), "at least 1s");
     }},
    {{"start-at", "TIME", "Wait until TIME (RFC 3339 or seconds since the epoch) before the ramp"},
     [](const std::string& value, Options& o) -> Status {
       Result<std::chrono::system_clock::time_point> at = parseStartAt(value);
       if (!at) return at.error();
       o.startAt = at.value();
       return {};
     }},
    {{"threshold", "EXPR", "Check EXPR at the end, such as PAY.advice.p99<5ms (repeatable)"},
     [](const std::string& value, Options& o) -> Status {
       Result<Threshold> t = parseThreshold(value);
       if (!t) return t.error();
       o.thresholds.push_back(std::move(t).value());
       return {};
     }},
    {{"html", "FILE", "Write an HTML report with charts to FILE at the end"},
     [](const std::string& value, Options& o) { return readFileName(value, o.htmlFile); }},
    {{"ack-timeout", "D",
      "Count an advice unacknowledged after D without its acknowledgement (default 30s)"},
     [](const std::string& value, Options& o) -> Status {
       std::chrono::milliseconds d{};
       Status read = readDuration(value, d, std::chrono::milliseconds(1), "a duration above 0");
       if (read) o.ackTimeout = d;
       return read;
     }},
    {{"junit", "FILE", "Write the thresholds and the gateway's checks as JUnit XML to FILE at the end"},
     [](const std::string& value, Options& o) { return readFileName(value, o.junitFile); }},
};

}  // namespace

const std::vector<ExtraOption>& fleetOptions() {
  static const std::vector<ExtraOption> kUsage = [] {
    std::vector<ExtraOption> usage;
    for (const FleetOption& option : kFleetOptions) usage.push_back(option.usage);
    return usage;
  }();
  return kUsage;
}

Status readFleetOptions(const SwitchOutcome& outcome, Options& options) {
  options.arguments = outcome.arguments;
  for (const auto& [name, value] : outcome.extras) {
    for (const FleetOption& option : kFleetOptions) {
      if (option.usage.name != name) continue;
      if (Status read = option.read(value, options); !read) {
        return badValue(value, name, read.error().message);
      }
      break;
    }
  }
  // Neither can be given empty: -count is at least 1, -terminals a name.
  const bool counted = options.count != 0;
  const bool listed = !options.terminalsFile.empty();
  if (counted == listed) {
    return Error{counted ? "give either -count or -terminals, not both"
                         : "give -count N or -terminals FILE"};
  }
  return {};
}

}  // namespace tavrin::fleet
