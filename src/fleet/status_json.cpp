// GET /api/status, which the live page asks for every second.
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "fleet/gateway_json.h"
#include "fleet/live.h"

namespace tavrin::fleet {

std::string statusJson(const StatusHeader& header, const Sample& before, const Sample& now) {
  using nlohmann::ordered_json;
  const double span = std::max(secondsBetween(before.at, now.at), 1e-9);
  auto rate = [span](std::uint64_t earlier, std::uint64_t later) {
    return static_cast<double>(later - earlier) / span;
  };
  ordered_json s;
  s["version"] = header.version;
  s["shard"] = header.shard;
  s["t"] = header.t;
  s["running"] = header.running;
  ordered_json states = {{"total", now.terminals}};
  for (std::size_t i = 0; i < kTerminalStates; ++i) {
    states[std::string(kTerminalStateNames[i])] = now.states[i];
  }
  s["terminals"] = states;
  ordered_json requests = ordered_json::object(), requestRates = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const std::string name(kRequestKindNames[k]);
    requests[name] = now.kinds[k].requests;
    requestRates[name] = rate(before.kinds[k].requests, now.kinds[k].requests);
  }
  ordered_json replies = ordered_json::object(), replyRates = ordered_json::object();
  for (const ReplyType& type : kReplyTypes) {
    const std::string name(type.type);
    const auto k = static_cast<std::size_t>(type.request);
    const auto r = static_cast<std::size_t>(type.reply);
    replies[name] = now.kinds[k].repliesOf[r];
    replyRates[name] = rate(before.kinds[k].repliesOf[r], now.kinds[k].repliesOf[r]);
  }
  s["requests"] = requests;
  s["replies"] = replies;
  s["rates"] = {{"requests", requestRates}, {"replies", replyRates}};
  ordered_json latency = ordered_json::object();
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    const auto k = i / kReplyKinds;
    const auto r = i % kReplyKinds;
    const LatencyHistogram::Snapshot d = now.kinds[k].reply[r].since(before.kinds[k].reply[r]);
    latency[histogramName(i)] =
        d.total == 0 ? ordered_json(nullptr)
                     : ordered_json{{"p50", static_cast<double>(d.percentile(50)) / 1e6},
                                    {"p99", static_cast<double>(d.percentile(99)) / 1e6}};
  }
  s["latency"] = latency;
  s["errors"] = now.errors;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) outcomes[std::string(kOutcomeNames[o])] = now.outcomes[o];
  s["outcomes"] = outcomes;
  s["overloaded"] = {{"seconds", std::round(now.overloaded.seconds * 1000) / 1000},
                     {"now", now.overloaded.now}};
  s["cpu"] = std::round(now.process.cpuSeconds * 1000) / 1000;
  s["rss"] = now.process.residentBytes;
  ordered_json reply = ordered_json::object(), lastSecond = ordered_json::object();
  auto msOf = [](std::uint64_t nanos) { return static_cast<double>(nanos) / 1e6; };
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    const std::string name(kGatewayHistogramNames[h]);
    const LatencyHistogram::Snapshot& all = now.gateway.reply[h];
    const bool any = all.total != 0;
    const auto at = [&](double p) { return any ? ordered_json(msOf(all.percentile(p))) : ordered_json(nullptr); };
    reply[name] = {{"count", all.total},
                   {"p50", at(50)},
                   {"p90", at(90)},
                   {"p99", at(99)},
                   {"max", any ? ordered_json(msOf(all.max)) : ordered_json(nullptr)}};
    const LatencyHistogram::Snapshot d = all.since(before.gateway.reply[h]);
    lastSecond[name] = d.total == 0 ? ordered_json(nullptr)
                                    : ordered_json{{"p50", msOf(d.percentile(50))},
                                                   {"p99", msOf(d.percentile(99))}};
  }
  ordered_json checks = ordered_json::object();
  for (std::size_t c = 0; c < kGatewayChecks; ++c) {
    checks[std::string(kGatewayCheckNames[c])] = now.gateway.checks[c];
  }
  s["gateway"] = {{"reply", reply},
                  {"lastSecond", lastSecond},
                  {"checks", checks},
                  {"refused", gatewayRefusedJson(now.gateway.refused)},
                  {"pending", now.gateway.pending},
                  {"examples", gatewayExamplesJson(now.gateway.examples)}};
  // Texts from the gateway (its examples) may hold invalid UTF-8: replaced.
  return s.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavrin::fleet
