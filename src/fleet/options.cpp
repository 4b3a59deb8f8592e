#include "fleet/options.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "domain/scenario.h"

namespace tavrin::fleet {
namespace {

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
  if (text.find('-') == std::string_view::npos) {
    // Seconds since the epoch, perhaps with a fraction.
    double seconds = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds,
                                     std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !(seconds >= 0 && seconds < 1e11)) {
      return bad;
    }
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(seconds)));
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
  nanoseconds fraction{0};
  if (at < text.size() && text[at] == '.') {
    long long scale = 100'000'000;
    ++at;
    const std::size_t first = at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0; ++at) {
      fraction += nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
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
  const auto local = sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) + fraction;
  return time_point_cast<system_clock::duration>(local - offset);
}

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
