// Thresholds: conditions on a run's figures, such as PAY.advice.p99<5ms,
// checked at its end to give a verdict a pipeline can act on. The same
// grammar and lines serve `tavrin-fleet merge` for a sharded run.
//
//   METRIC OP VALUE     OP: < <= > >= ==     VALUE: a number, then ms, s or %
//   METRIC: TYPE.ack.P, TYPE.advice.P, connect.P, gateway.EXCHANGE.P (P:
//           p50 p90 p99 p99.9 max; latencies, a bare number is in ms),
//           errors, requests.TYPE, gateway.CHECK, gateway.checks (counts),
//           failed (terminals, a count or a % of them), overloaded (the
//           time new connections were held back because the fleet was
//           behind; a bare number is in seconds)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway_checks.h"
#include "request_kind.h"
#include "support/histogram.h"
#include "support/result.h"

namespace tavrin::fleet {

struct Threshold {
  enum class Metric { Latency, Errors, Failed, Requests, GatewayCheck, GatewayChecks, Overloaded };
  enum class Op { Less, LessOrEqual, Greater, GreaterOrEqual, Equal };
  enum class Unit { None, Milliseconds, Seconds, Percent };

  std::string expr;       // as written
  Metric metric = Metric::Errors;
  std::string histogram;  // Latency: "PAY.ack", "connect", "gateway.PAYADV"
  double percent = 0;     // Latency: 50, 90, 99, 99.9; 0 for the maximum
  RequestKind kind = RequestKind::Pay;  // Requests
  GatewayCheck check = GatewayCheck::Unacknowledged;  // GatewayCheck
  Op op = Op::Less;
  double value = 0;       // in `unit`
  Unit unit = Unit::None;
};

// Reads one expression; the error is why it cannot be read ("not METRIC
// OP VALUE", "unknown metric NAME", "unit U does not fit NAME").
Result<Threshold> parseThreshold(std::string_view expr);

// The run's figures a threshold is checked against.
struct RunFigures {
  std::vector<std::pair<std::string, LatencyHistogram::Snapshot>> histograms;
  std::uint64_t errors = 0;
  double overloadedSeconds = 0;
  std::uint64_t failed = 0;
  std::uint64_t terminals = 0;
  std::array<std::uint64_t, kRequestKinds> requests{};
  std::array<std::uint64_t, kGatewayChecks> gatewayChecks{};
};

struct Verdict {
  std::string expr;
  std::optional<double> value;  // in the threshold's unit; none without samples
  bool ok = true;
  // "threshold EXPR: VALUE ok" or "... FAILED"
  std::string line() const;
  std::string valueText;  // "3.2ms", "12", "no samples"
};

Verdict check(const Threshold& threshold, const RunFigures& figures);

}  // namespace tavrin::fleet
