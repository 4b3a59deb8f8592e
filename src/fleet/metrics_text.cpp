// GET /metrics: a sample in the Prometheus text format.
#include <charconv>
#include <cstdio>

#include "fleet/live.h"

namespace tavrin::fleet {
namespace {

// A number as Prometheus reads it back exactly.
std::string number(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  return ec == std::errc() ? std::string(text, end) : std::string("0");
}

std::string number(std::uint64_t value) { return std::to_string(value); }

// A bucket's bound in seconds, written plainly (0.0001, not 1e-04).
std::string bound(std::uint64_t nanos) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9f", static_cast<double>(nanos) / 1e9);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The text of a label value: backslash, quote and line feed escaped.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Exposition {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
             std::string(name) + " " + std::string(type) + "\n";
  }
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    text_ += std::string(name);
    if (!labels.empty()) text_ += "{" + std::string(labels) + "}";
    text_ += " " + value + "\n";
  }
  // One histogram's series, its buckets cumulative as the format wants.
  void histogram(std::string_view name, const std::string& labels,
                 const LatencyHistogram::Snapshot& s) {
    const std::string prefix = labels.empty() ? "" : labels + ",";
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < LatencyHistogram::kExportBounds.size(); ++i) {
      below += s.exported[i];
      sample(std::string(name) + "_bucket",
             prefix + "le=\"" + bound(LatencyHistogram::kExportBounds[i]) + "\"",
             number(below));
    }
    below += s.exported.back();
    sample(std::string(name) + "_bucket", prefix + "le=\"+Inf\"", number(below));
    sample(std::string(name) + "_sum", labels, number(static_cast<double>(s.sum) / 1e9));
    sample(std::string(name) + "_count", labels, number(below));
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

std::string metricsText(const Sample& now, std::string_view version, const std::string& shard) {
  Exposition out;

  out.family("tavrin_terminals", "gauge", "Terminals of the fleet by state.");
  for (std::size_t i = 0; i < kTerminalStates; ++i) {
    out.sample("tavrin_terminals", "state=\"" + std::string(kTerminalStateNames[i]) + "\"",
               number(static_cast<std::uint64_t>(now.states[i])));
  }

  out.family("tavrin_requests_total", "counter", "Requests the gateway sent, by type.");
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    out.sample("tavrin_requests_total", "type=\"" + std::string(kRequestKindNames[k]) + "\"",
               number(now.kinds[k].requests));
  }

  out.family("tavrin_replies_total", "counter", "Replies the terminals sent, by type.");
  for (const ReplyType& r : kReplyTypes) {
    out.sample("tavrin_replies_total", "type=\"" + std::string(r.type) + "\"",
               number(now.kinds[static_cast<std::size_t>(r.request)]
                          .repliesOf[static_cast<std::size_t>(r.reply)]));
  }

  out.family("tavrin_added_latency_seconds", "histogram",
             "Time a terminal took to send a reply beyond the pauses it must make.");
  for (const ReplyType& r : kReplyTypes) {
    const auto k = static_cast<std::size_t>(r.request);
    const auto reply = static_cast<std::size_t>(r.reply);
    const std::string labels = "type=\"" + std::string(kRequestKindNames[k]) + "\",reply=\"" +
                               std::string(kReplyKindNames[reply]) + "\"";
    out.histogram("tavrin_added_latency_seconds", labels, now.kinds[k].reply[reply]);
  }

  out.family("tavrin_connect_seconds", "histogram", "Time to connect to the gateway over TCP.");
  out.histogram("tavrin_connect_seconds", "", now.connect);

  out.family("tavrin_tls_handshake_seconds", "histogram",
             "Time of the TLS handshake with the gateway, full or resumed.");
  out.histogram("tavrin_tls_handshake_seconds", "resumed=\"false\"", now.handshake[0]);
  out.histogram("tavrin_tls_handshake_seconds", "resumed=\"true\"", now.handshake[1]);

  out.family("tavrin_connections_total", "counter",
             "Connection attempts and sessions by how they ended.");
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    out.sample("tavrin_connections_total", "outcome=\"" + std::string(kOutcomeNames[o]) + "\"",
               number(now.outcomes[o]));
  }

  out.family("tavrin_gateway_reply_seconds", "histogram",
             "Time the gateway took to answer an exchange a terminal opened, by exchange.");
  for (std::size_t h = 0; h < kExchanges; ++h) {
    out.histogram("tavrin_gateway_reply_seconds",
                  "exchange=\"" + std::string(kGatewayHistogramNames[h]) + "\"",
                  now.gateway.reply[h]);
  }
  out.family("tavrin_gateway_recovery_seconds", "histogram",
             "Time from an advice a scenario withheld to the gateway's RESEND for it.");
  out.histogram("tavrin_gateway_recovery_seconds", "", now.gateway.reply[kRecoveryHistogram]);
  out.family("tavrin_gateway_checks_total", "counter",
             "Answers of the gateway that broke an exchange, by check.");
  for (std::size_t c = 0; c < kGatewayChecks; ++c) {
    out.sample("tavrin_gateway_checks_total",
               "check=\"" + std::string(kGatewayCheckNames[c]) + "\"",
               number(now.gateway.checks[c]));
  }
  out.family("tavrin_gateway_pending_advices", "gauge",
             "Advices waiting for the gateway's acknowledgement.");
  out.sample("tavrin_gateway_pending_advices", "", number(now.gateway.pending));

  if (!now.ruleHits.empty()) {
    out.family("tavrin_scenario_hits_total", "counter",
               "Requests whose reply a configured scenario rule decided, by rule.");
    for (std::size_t r = 0; r < now.ruleHits.size(); ++r) {
      out.sample("tavrin_scenario_hits_total", "rule=\"" + std::to_string(r + 1) + "\"",
                 number(now.ruleHits[r]));
    }
  }

  out.family("tavrin_loop_lag_seconds", "histogram",
             "How late the event loops' timers fired: a loop behind adds it to every terminal's latency.");
  out.histogram("tavrin_loop_lag_seconds", "", now.loopLag);
  out.family("tavrin_fleet_overloaded_seconds_total", "counter",
             "Time the fleet's loops were behind and its new connections held back.");
  out.sample("tavrin_fleet_overloaded_seconds_total", "", number(now.overloaded.seconds));

  out.family("tavrin_info", "gauge", "The fleet's version and shard.");
  out.sample("tavrin_info", "version=\"" + labelValue(version) + "\",shard=\"" + shard + "\"", "1");

  const platform::ProcessFigures& process = now.process;
  out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out.sample("process_cpu_seconds_total", "", number(process.cpuSeconds));
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", "", number(process.residentBytes));
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", "", number(process.openFiles));
  out.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", "", number(process.startTime));
  return out.take();
}

}  // namespace tavrin::fleet
