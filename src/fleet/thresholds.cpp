/*
 * Turns a condition such as failed<5% into a Threshold and later judges a finished run's figures
 * by it. parseThreshold splits the text at its operator, reads the number and unit, has readMetric
 * resolve the name, and then settles the unit. check relies on that settled unit: it converts the
 * chosen figure to it, compares, and writes the same value into the verdict. Nothing is kept
 * between calls, so one parsed Threshold can be checked against several runs.
 */
#include "fleet/thresholds.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace tavrin::fleet {
namespace {

using Metric = Threshold::Metric;
using Op = Threshold::Op;
using Unit = Threshold::Unit;

// Strips spaces only; a tab stays in the text and makes the name or number unreadable. Spaces
// inside are kept too, which is why "5 ms" is refused.
std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Exact, case-sensitive match. The index becomes the enumerator, so kRequestKindNames must list
// the names in the order of RequestKind.
std::optional<RequestKind> kindNamed(std::string_view name) {
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    if (kRequestKindNames[k] == name) return static_cast<RequestKind>(k);
  }
  return std::nullopt;
}

// A closed list: p95, for one, is refused. "max" is given as 0, which check takes as the signal to
// read the snapshot's maximum instead of a percentile.
std::optional<double> percentNamed(std::string_view name) {
  if (name == "p50") return 50;
  if (name == "p90") return 90;
  if (name == "p99") return 99;
  if (name == "p99.9") return 99.9;
  if (name == "max") return 0;
  return std::nullopt;
}

// The metric part: fills the metric's fields of `t`; false when unknown.
bool readMetric(std::string_view name, Threshold& t) {
  if (name == "errors") {
    t.metric = Metric::Errors;
    return true;
  }
  if (name == "failed") {
    t.metric = Metric::Failed;
    return true;
  }
  if (name == "overloaded") {
    t.metric = Metric::Overloaded;
    return true;
  }
  if (name.starts_with("requests.")) {
    std::optional<RequestKind> kind = kindNamed(name.substr(9));
    if (!kind) return false;
    t.metric = Metric::Requests;
    t.kind = *kind;
    return true;
  }
  // TYPE.ack.P, TYPE.advice.P, connect.P or gateway.EXCHANGE.P: the
  // percentile follows the histogram's name, and "p99.9" holds a dot of
  // its own.
  std::string_view histogram;
  std::string_view percentile;
  if (name.starts_with("gateway.")) {
    const std::string_view rest = name.substr(8);
    if (rest == "checks") {
      t.metric = Metric::GatewayChecks;
      return true;
    }
    // Check names carry no percentile, so they are tried before the rest is split at a dot. As
    // with request kinds, the position in the name table is the enumerator's value.
    for (std::size_t c = 0; c < kGatewayChecks; ++c) {
      if (rest != kGatewayCheckNames[c]) continue;
      t.metric = Metric::GatewayCheck;
      t.check = static_cast<GatewayCheck>(c);
      return true;
    }
    // The first dot ends the exchange; searching from the back would cut "PAYADV.p99.9" inside its
    // percentile.
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view exchange = rest.substr(0, dot);
    if (std::find(kGatewayHistogramNames.begin(), kGatewayHistogramNames.end(), exchange) ==
        kGatewayHistogramNames.end()) {
      return false;
    }
    // `dot` counts from after "gateway.", hence the 8: for gateway.PAYADV.p99 it is 6, and the
    // first 14 characters are the histogram's name, prefix included, as RunFigures stores it.
    histogram = name.substr(0, 8 + dot);
    percentile = rest.substr(dot + 1);
  } else if (name.starts_with("connect.")) {
    histogram = "connect";
    percentile = name.substr(8);
  } else {
    const std::size_t first = name.find('.');
    if (first == std::string_view::npos) return false;
    const std::size_t second = name.find('.', first + 1);
    if (second == std::string_view::npos) return false;
    // For PAY.ack.p99 the dots are at 3 and 7, so this is the 3 characters from 4, "ack".
    const std::string_view reply = name.substr(first + 1, second - first - 1);
    if (!kindNamed(name.substr(0, first)) || (reply != "ack" && reply != "advice")) return false;
    histogram = name.substr(0, second);
    percentile = name.substr(second + 1);
  }
  std::optional<double> percent = percentNamed(percentile);
  if (!percent) return false;
  // Reached only once name and percentile are both known, so a refused latency leaves `t` as it
  // was.
  t.metric = Metric::Latency;
  t.histogram = std::string(histogram);
  t.percent = *percent;
  return true;
}

// "3.2" with at most `decimals` decimals, trailing zeros and dot removed.
std::string decimal(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string s = text;
  // Only text with a dot is stripped: 40.000 becomes 40, while a count of 1000, printed without
  // decimals, keeps its zeros.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A tiny negative value rounds to "-0"; the sign is dropped.
  if (s == "-0") s = "0";
  return s;
}

// The decimals keep microseconds visible in either time unit: 0.991ms, 0.000901s. Counts print
// whole.
std::string withUnit(double value, Unit unit) {
  switch (unit) {
    case Unit::Milliseconds: return decimal(value, 3) + "ms";
    case Unit::Seconds: return decimal(value, 6) + "s";
    case Unit::Percent: return decimal(value, 2) + "%";
    case Unit::None: break;
  }
  return decimal(value, 0);
}

// Compares the unrounded value, so a difference too small to show in the printed text can still
// decide the verdict.
bool holds(double actual, Op op, double limit) {
  switch (op) {
    case Op::Less: return actual < limit;
    case Op::LessOrEqual: return actual <= limit;
    case Op::Greater: return actual > limit;
    case Op::GreaterOrEqual: return actual >= limit;
    case Op::Equal: return actual == limit;
  }
  return false;
}

}  // namespace

Result<Threshold> parseThreshold(std::string_view expr) {
  Threshold t;
  t.expr = std::string(expr);
  const Error unreadable{"not METRIC OP VALUE"};
  const std::size_t at = expr.find_first_of("<>=");
  if (at == std::string_view::npos) return unreadable;
  std::size_t after = at + 1;
  // Equality takes two signs; a single = is refused rather than read as ==.
  if (expr[at] == '=') {
    if (after >= expr.size() || expr[after] != '=') return unreadable;
    t.op = Op::Equal;
    ++after;
  } else if (after < expr.size() && expr[after] == '=') {
    t.op = expr[at] == '<' ? Op::LessOrEqual : Op::GreaterOrEqual;
    ++after;
  } else {
    t.op = expr[at] == '<' ? Op::Less : Op::Greater;
  }
  const std::string_view name = trim(expr.substr(0, at));
  const std::string_view value = trim(expr.substr(after));
  if (name.empty() || value.empty()) return unreadable;

  // A plain decimal number: digits with an optional fraction.
  std::size_t digits = 0;
  // Stops at a sign, an exponent or a space, so these end up in the unit and are refused there, or
  // leave no number at all: "-5ms" gives an empty one, "1e9" the unit "e9".
  while (digits < value.size() && (std::isdigit(static_cast<unsigned char>(value[digits])) != 0 ||
                                   value[digits] == '.')) {
    ++digits;
  }
  const std::string_view number = value.substr(0, digits);
  const std::string_view unit = value.substr(digits);
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), t.value);
  // from_chars accepts ".5" and "5.", hence the tests of both ends. It stops early at a second
  // dot, as in "1.2.3", which the comparison of `end` catches.
  if (number.empty() || number.front() == '.' || number.back() == '.' || ec != std::errc() ||
      end != number.data() + number.size()) {
    return unreadable;
  }
  if (unit.empty()) {
    t.unit = Unit::None;
  } else if (unit == "ms") {
    t.unit = Unit::Milliseconds;
  } else if (unit == "s") {
    t.unit = Unit::Seconds;
  } else if (unit == "%") {
    t.unit = Unit::Percent;
  } else {
    return unreadable;
  }

  // Resolved after the value, so an expression wrong in both is reported as unreadable, not as an
  // unknown metric.
  if (!readMetric(name, t)) return Error{"unknown metric " + std::string(name)};
  // A latency takes ms, s or no unit; every other metric may go without one. Beyond that, only
  // failed takes % and only overloaded takes s.
  const bool fits =
      t.metric == Metric::Latency ? t.unit != Unit::Percent
      : t.unit == Unit::None      ? true
      : t.metric == Metric::Failed ? t.unit == Unit::Percent
                                   : t.metric == Metric::Overloaded && t.unit == Unit::Seconds;
  if (!fits) return Error{"unit " + std::string(unit) + " does not fit " + std::string(name)};
  // A latency without a unit is in milliseconds, a time held back in seconds.
  if (t.metric == Metric::Latency && t.unit == Unit::None) t.unit = Unit::Milliseconds;
  // The unit is None or Seconds by now, so this only fills in the default and makes the verdict
  // print "2.5s".
  if (t.metric == Metric::Overloaded) t.unit = Unit::Seconds;
  return t;
}

std::string Verdict::line() const {
  return "threshold " + expr + ": " + valueText + (ok ? " ok" : " FAILED");
}

Verdict check(const Threshold& t, const RunFigures& figures) {
  Verdict v;
  v.expr = t.expr;
  switch (t.metric) {
    case Metric::Latency: {
      // A histogram that is absent or empty leaves the value unset, which ends as "no samples"
      // below.
      for (const auto& [name, snapshot] : figures.histograms) {
        if (name != t.histogram || snapshot.total == 0) continue;
        const std::uint64_t nanos = t.percent == 0 ? snapshot.max : snapshot.percentile(t.percent);
        // Snapshots hold nanoseconds: 40,000,000 becomes 40 in ms or 0.04 in s. parseThreshold has
        // left no third unit for a latency.
        v.value = static_cast<double>(nanos) / (t.unit == Unit::Seconds ? 1e9 : 1e6);
      }
      break;
    }
    case Metric::Errors: v.value = static_cast<double>(figures.errors); break;
    case Metric::Overloaded: v.value = figures.overloadedSeconds; break;
    case Metric::Requests:
      v.value = static_cast<double>(figures.requests[static_cast<std::size_t>(t.kind)]);
      break;
    case Metric::GatewayCheck:
      v.value = static_cast<double>(figures.gatewayChecks[static_cast<std::size_t>(t.check)]);
      break;
    case Metric::GatewayChecks: {
      std::uint64_t all = 0;
      for (const std::uint64_t n : figures.gatewayChecks) all += n;
      v.value = static_cast<double>(all);
      break;
    }
    case Metric::Failed:
      // 3 failed of 40 terminals give 7.5. A run without terminals counts as 0% instead of
      // dividing by zero.
      v.value = t.unit == Unit::Percent
                    ? (figures.terminals == 0 ? 0.0
                                              : 100.0 * static_cast<double>(figures.failed) /
                                                    static_cast<double>(figures.terminals))
                    : static_cast<double>(figures.failed);
      break;
  }
  // Only a latency can get here without a value. A count of 0 is a value, so requests.REFUND>0
  // fails when there were none.
  if (!v.value) {
    // No samples: nothing broke the condition.
    v.valueText = "no samples";
    v.ok = true;
    return v;
  }
  v.valueText = withUnit(*v.value, t.unit);
  v.ok = holds(*v.value, t.op, t.value);
  return v;
}

}  // namespace tavrin::fleet
