#include "fleet/live.h"

#include <charconv>
#include <cstdio>

namespace tavrin::fleet {
namespace {

using nlohmann::ordered_json;

double secondsBetween(Live::Clock::time_point a, Live::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// A number as Prometheus and JSON readers take it back exactly.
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

// Milliseconds of a percentile, or null without samples.
ordered_json millis(const LatencyHistogram::Snapshot& s, double percent) {
  if (s.total == 0) return nullptr;
  return static_cast<double>(s.percentile(percent)) / 1e6;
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

std::string replyHistogramName(std::size_t index) {
  return std::string(kRequestKindNames[index / kReplyKinds]) + "." +
         std::string(kReplyKindNames[index % kReplyKinds]);
}

std::vector<std::pair<std::string, LatencyHistogram::Snapshot>> namedHistograms(
    const FleetRun& fleet) {
  std::vector<std::pair<std::string, LatencyHistogram::Snapshot>> all;
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    all.emplace_back(replyHistogramName(i),
                     fleet.figures.kinds[i / kReplyKinds].replyLatency[i % kReplyKinds].snapshot());
  }
  all.emplace_back("connect", fleet.figures.connect.snapshot());
  LatencyHistogram::Snapshot handshakes = fleet.figures.handshake[0].snapshot();
  handshakes.add(fleet.figures.handshake[1].snapshot());
  all.emplace_back("tls.handshake", std::move(handshakes));
  return all;
}

std::array<std::size_t, 4> terminalStates(const FleetRun& fleet) {
  std::array<std::size_t, 4> counts{};
  for (const auto& t : fleet.terminals) {
    switch (t->phase.load(std::memory_order_relaxed)) {
      case Phase::Waiting: ++counts[0]; break;
      case Phase::Connecting: ++counts[1]; break;
      case Phase::Up: ++counts[2]; break;
      case Phase::Down:
      case Phase::Done: ++counts[3]; break;
    }
  }
  return counts;
}

RunFigures runFigures(const FleetRun& fleet) {
  RunFigures f;
  f.histograms = namedHistograms(fleet);
  f.errors = fleet.figures.errors.load();
  f.terminals = fleet.terminals.size();
  for (const auto& t : fleet.terminals) f.failed += failedTerminal(*t) ? 1 : 0;
  for (std::size_t k = 0; k < kRequestKinds; ++k) f.requests[k] = fleet.figures.kinds[k].requests.load();
  return f;
}

Live::Live(const FleetRun& fleet, std::string version)
    : fleet_(fleet), version_(std::move(version)), due_(Clock::now() + std::chrono::seconds(1)) {
  second_ = sample();
  interval_ = second_;
  publishStatus(second_);
}

Live::Sample Live::sample() const {
  Sample s;
  s.at = Clock::now();
  s.states = terminalStates(fleet_);
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    s.requests[k] = fleet_.figures.kinds[k].requests.load();
  }
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    const ReplyType& type = kReplyTypes[r];
    s.replies[r] = fleet_.figures.kinds[static_cast<std::size_t>(type.request)]
                       .repliesOf[static_cast<std::size_t>(type.reply)]
                       .load();
  }
  s.latency.reserve(kReplyHistograms);
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    s.latency.push_back(
        fleet_.figures.kinds[i / kReplyKinds].replyLatency[i % kReplyKinds].snapshot());
  }
  for (std::size_t o = 0; o < kOutcomes; ++o) s.outcomes[o] = fleet_.outcomes[o].load();
  s.errors = fleet_.figures.errors.load();
  s.process = platform::processFigures();
  return s;
}

void Live::begin() {
  begun_ = true;
  interval_ = sample();
  second_ = interval_;
  due_ = interval_.at + std::chrono::seconds(1);
}

void Live::tick() {
  Sample now = sample();
  publishStatus(now);
  if (begun_ && now.at - interval_.at >= fleet_.options.interval) {
    ordered_json e = entry(interval_, now);
    std::lock_guard<std::mutex> guard(lock_);
    series_.push_back(std::move(e));
    interval_ = now;
  }
  second_ = std::move(now);
  due_ = second_.at + std::chrono::seconds(1);
}

void Live::finish() {
  Sample now = sample();
  // Whatever is left, however short: the series adds up to the run.
  if (begun_ && now.at > interval_.at) {
    ordered_json e = entry(interval_, now);
    std::lock_guard<std::mutex> guard(lock_);
    series_.push_back(std::move(e));
  }
  publishStatus(now);
  std::lock_guard<std::mutex> guard(lock_);
  // The live page shows the run as over.
  auto status = ordered_json::parse(status_);
  status["running"] = false;
  status_ = status.dump();
}

ordered_json Live::series() const {
  std::lock_guard<std::mutex> guard(lock_);
  return series_;
}

ordered_json Live::entry(const Sample& from, const Sample& to) const {
  const double span = std::max(secondsBetween(from.at, to.at), 1e-9);
  ordered_json e;
  e["t"] = std::round(secondsBetween(fleet_.started, to.at) * 1000) / 1000;
  ordered_json states = ordered_json::object();
  for (std::size_t i = 0; i < 4; ++i) states[std::string(kTerminalStateNames[i])] = to.states[i];
  e["terminals"] = states;
  ordered_json requests = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    requests[std::string(kRequestKindNames[k])] =
        static_cast<double>(to.requests[k] - from.requests[k]) / span;
  }
  e["requests"] = requests;
  ordered_json replies = ordered_json::object();
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    replies[std::string(kReplyTypes[r].type)] =
        static_cast<double>(to.replies[r] - from.replies[r]) / span;
  }
  e["replies"] = replies;
  ordered_json latency = ordered_json::object();
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    const LatencyHistogram::Snapshot d = to.latency[i].since(from.latency[i]);
    latency[replyHistogramName(i)] =
        d.total == 0 ? ordered_json(nullptr)
                     : ordered_json{{"p50", millis(d, 50)}, {"p90", millis(d, 90)}, {"p99", millis(d, 99)}};
  }
  e["latency"] = latency;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    outcomes[std::string(kOutcomeNames[o])] = to.outcomes[o] - from.outcomes[o];
  }
  e["outcomes"] = outcomes;
  e["errors"] = to.errors - from.errors;
  e["cpu"] = std::round((to.process.cpuSeconds - from.process.cpuSeconds) * 1000) / 1000;
  e["rss"] = to.process.residentBytes;
  return e;
}

void Live::publishStatus(const Sample& now) {
  const double span = std::max(secondsBetween(second_.at, now.at), 1e-9);
  ordered_json s;
  s["version"] = version_;
  s["shard"] = std::to_string(fleet_.options.shardIndex) + "/" +
               std::to_string(fleet_.options.shardCount);
  s["t"] = begun_ ? std::round(secondsBetween(fleet_.started, now.at) * 1000) / 1000 : 0.0;
  s["running"] = true;
  ordered_json states = {{"total", fleet_.terminals.size()}};
  for (std::size_t i = 0; i < 4; ++i) states[std::string(kTerminalStateNames[i])] = now.states[i];
  s["terminals"] = states;
  ordered_json requests = ordered_json::object(), requestRates = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const std::string name(kRequestKindNames[k]);
    requests[name] = now.requests[k];
    requestRates[name] = static_cast<double>(now.requests[k] - second_.requests[k]) / span;
  }
  ordered_json replies = ordered_json::object(), replyRates = ordered_json::object();
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    const std::string name(kReplyTypes[r].type);
    replies[name] = now.replies[r];
    replyRates[name] = static_cast<double>(now.replies[r] - second_.replies[r]) / span;
  }
  s["requests"] = requests;
  s["replies"] = replies;
  s["rates"] = {{"requests", requestRates}, {"replies", replyRates}};
  ordered_json latency = ordered_json::object();
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    const LatencyHistogram::Snapshot d = now.latency[i].since(second_.latency[i]);
    latency[replyHistogramName(i)] =
        d.total == 0 ? ordered_json(nullptr)
                     : ordered_json{{"p50", millis(d, 50)}, {"p99", millis(d, 99)}};
  }
  s["latency"] = latency;
  s["errors"] = now.errors;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) outcomes[std::string(kOutcomeNames[o])] = now.outcomes[o];
  s["outcomes"] = outcomes;
  s["cpu"] = std::round(now.process.cpuSeconds * 1000) / 1000;
  s["rss"] = now.process.residentBytes;
  std::string text = s.dump();
  std::lock_guard<std::mutex> guard(lock_);
  status_ = std::move(text);
}

std::string Live::statusJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

std::string Live::metrics() const {
  Exposition out;
  const FleetFigures& figures = fleet_.figures;

  out.family("tavrin_terminals", "gauge", "Terminals of the fleet by state.");
  const std::array<std::size_t, 4> states = terminalStates(fleet_);
  for (std::size_t i = 0; i < states.size(); ++i) {
    out.sample("tavrin_terminals", "state=\"" + std::string(kTerminalStateNames[i]) + "\"",
               number(static_cast<std::uint64_t>(states[i])));
  }

  out.family("tavrin_requests_total", "counter", "Requests the gateway sent, by type.");
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    out.sample("tavrin_requests_total", "type=\"" + std::string(kRequestKindNames[k]) + "\"",
               number(figures.kinds[k].requests.load()));
  }

  out.family("tavrin_replies_total", "counter", "Replies the terminals sent, by type.");
  for (const ReplyType& r : kReplyTypes) {
    out.sample("tavrin_replies_total", "type=\"" + std::string(r.type) + "\"",
               number(figures.kinds[static_cast<std::size_t>(r.request)]
                          .repliesOf[static_cast<std::size_t>(r.reply)]
                          .load()));
  }

  out.family("tavrin_added_latency_seconds", "histogram",
             "Time a terminal took to send a reply beyond the pauses it must make.");
  for (const ReplyType& r : kReplyTypes) {
    const std::string labels = "type=\"" + std::string(kRequestKindNames[static_cast<std::size_t>(r.request)]) +
                               "\",reply=\"" + std::string(kReplyKindNames[static_cast<std::size_t>(r.reply)]) +
                               "\"";
    out.histogram("tavrin_added_latency_seconds", labels,
                  figures.kinds[static_cast<std::size_t>(r.request)]
                      .replyLatency[static_cast<std::size_t>(r.reply)]
                      .snapshot());
  }

  out.family("tavrin_connect_seconds", "histogram", "Time to connect to the gateway over TCP.");
  out.histogram("tavrin_connect_seconds", "", figures.connect.snapshot());

  out.family("tavrin_tls_handshake_seconds", "histogram",
             "Time of the TLS handshake with the gateway, full or resumed.");
  out.histogram("tavrin_tls_handshake_seconds", "resumed=\"false\"", figures.handshake[0].snapshot());
  out.histogram("tavrin_tls_handshake_seconds", "resumed=\"true\"", figures.handshake[1].snapshot());

  out.family("tavrin_connections_total", "counter",
             "Connection attempts and sessions by how they ended.");
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    out.sample("tavrin_connections_total", "outcome=\"" + std::string(kOutcomeNames[o]) + "\"",
               number(fleet_.outcomes[o].load()));
  }

  if (figures.rules > 0) {
    out.family("tavrin_scenario_hits_total", "counter",
               "Requests whose reply a configured scenario rule decided, by rule.");
    for (std::size_t r = 0; r < figures.rules; ++r) {
      out.sample("tavrin_scenario_hits_total", "rule=\"" + std::to_string(r + 1) + "\"",
                 number(figures.ruleHits[r].load()));
    }
  }

  out.family("tavrin_info", "gauge", "The fleet's version and shard.");
  out.sample("tavrin_info",
             "version=\"" + labelValue(version_) + "\",shard=\"" +
                 std::to_string(fleet_.options.shardIndex) + "/" +
                 std::to_string(fleet_.options.shardCount) + "\"",
             "1");

  const platform::ProcessFigures process = platform::processFigures();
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
