// The JSON report of a run or of added-up shards, and the HTML report that
// holds it. report_read.cpp reads exactly this shape back.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "fleet/gateway_json.h"
#include "fleet/report.h"

namespace tavrin::fleet {
namespace {

using nlohmann::ordered_json;

ordered_json figure(const std::optional<double>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Pairs values[i] with names[i]; the shared N makes the compiler refuse two arrays of different
// length. ordered_json keeps members in the order they are added, so the object reads in the order
// of names.
template <std::size_t N>
ordered_json figures(const std::array<std::optional<double>, N>& values,
                     const std::array<std::string_view, N>& names) {
  ordered_json out = ordered_json::object();
  for (std::size_t i = 0; i < N; ++i) out[std::string(names[i])] = figure(values[i]);
  return out;
}

// nlohmann makes an object of a braced list when each item is a pair that starts with a string;
// the objects written as nested braces below rest on that too.
ordered_json terminalCounts(const TerminalCounts& t) {
  return {{"total", t.total}, {"connected", t.connected}, {"failed", t.failed}};
}

// A histogram as the report keeps it: its non-empty buckets' upper bounds
// and counts, in seconds.
ordered_json histogramJson(const LatencyHistogram::Snapshot& s) {
  ordered_json bounds = ordered_json::array();
  ordered_json counts = ordered_json::array();
  for (std::size_t i = 0; i < s.counts.size(); ++i) {
    // Skipping both pushes together keeps le[n] and counts[n] on the same bucket. Counts of 0, 5,
    // 0, 2 give two bounds and the counts 5 and 2; a histogram with nothing in it gives two empty
    // lists.
    if (s.counts[i] == 0) continue;
    // Bounds are nanoseconds in memory, so 250000000 is written as 0.25. histogramAt finds the
    // bucket again from this number, so it must stay the bucket's own upper bound.
    bounds.push_back(static_cast<double>(LatencyHistogram::upperBound(i)) / 1e9);
    counts.push_back(s.counts[i]);
  }
  return {{"unit", "s"},
          {"le", bounds},
          {"counts", counts},
          {"count", s.total},
          {"sum", static_cast<double>(s.sum) / 1e9},
          {"max", static_cast<double>(s.max) / 1e9}};
}

// Either null or an object with a number under each name: unlike in figures, a single percentile
// cannot be null.
ordered_json percentilesJson(const std::optional<std::array<double, 3>>& values) {
  if (!values) return nullptr;
  ordered_json out = ordered_json::object();
  for (std::size_t p = 0; p < kSeriesFigureNames.size(); ++p) {
    out[std::string(kSeriesFigureNames[p])] = (*values)[p];
  }
  return out;
}

// The index is the check's number, the same order that gatewayExamplesJson relies on when it turns
// a check into its name.
ordered_json checksJson(const std::array<std::uint64_t, kGatewayChecks>& checks) {
  ordered_json out = ordered_json::object();
  for (std::size_t c = 0; c < kGatewayChecks; ++c) out[std::string(kGatewayCheckNames[c])] = checks[c];
  return out;
}

// Arrays go out as objects keyed by the name table that shares their index, zeros included,
// because seriesEntryAt demands each name of those tables.
ordered_json seriesEntryJson(const SeriesEntry& e) {
  ordered_json j;
  j["t"] = e.t;
  ordered_json states = ordered_json::object();
  for (std::size_t i = 0; i < kTerminalStates; ++i) {
    states[std::string(kTerminalStateNames[i])] = e.terminals[i];
  }
  j["terminals"] = states;
  ordered_json requests = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    requests[std::string(kRequestKindNames[k])] = e.requests[k];
  }
  j["requests"] = requests;
  ordered_json replies = ordered_json::object();
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    replies[std::string(kReplyTypes[r].type)] = e.replies[r];
  }
  j["replies"] = replies;
  ordered_json latency = ordered_json::object();
  // The series holds just the first kReplyHistograms histograms, under the names they have in the
  // whole report. One without percentiles in this entry is written as null, since leaving its name
  // out would make the entry unreadable.
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    ordered_json value = nullptr;
    if (e.latency[i]) {
      value = ordered_json::object();
      for (std::size_t p = 0; p < kSeriesFigureNames.size(); ++p) {
        value[std::string(kSeriesFigureNames[p])] = (*e.latency[i])[p];
      }
    }
    latency[histogramName(i)] = value;
  }
  j["latency"] = latency;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) outcomes[std::string(kOutcomeNames[o])] = e.outcomes[o];
  j["outcomes"] = outcomes;
  j["errors"] = e.errors;
  j["cpu"] = e.cpu;
  j["rss"] = e.rss;
  ordered_json reply = ordered_json::object();
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    reply[std::string(kGatewayHistogramNames[h])] = percentilesJson(e.gateway.reply[h]);
  }
  j["gateway"] = {{"reply", reply}, {"checks", checksJson(e.gateway.checks)},
                  {"pending", e.gateway.pending}};
  return j;
}

// Keeps the order of the verdicts. One without a value is written with null, next to the ok it was
// given.
ordered_json verdictsJson(const std::vector<Verdict>& verdicts) {
  ordered_json out = ordered_json::array();
  for (const Verdict& v : verdicts) {
    out.push_back({{"expr", v.expr}, {"value", figure(v.value)}, {"ok", v.ok}});
  }
  return out;
}

// A shard is kept as figures without buckets, so its percentiles cannot be worked out again:
// shardAt reads them back as they stand.
ordered_json shardJson(const Shard& shard) {
  ordered_json j;
  j["source"] = shard.source;
  j["terminals"] = terminalCounts(shard.terminals);
  ordered_json added = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    added[std::string(kRequestKindNames[k])] = figures(shard.addedLatencyMs[k], kAddedFigureNames);
  }
  j["addedLatencyMs"] = added;
  ordered_json latency = ordered_json::object();
  for (std::size_t i = 0; i < kHistograms; ++i) {
    latency[histogramName(i)] = figures(shard.latencyMs[i], kLatencyFigureNames);
  }
  j["latencyMs"] = latency;
  // A shard without verdicts has no thresholds member, and shardAt accepts both shapes. The
  // report's own list in reportJson is written even when it is empty.
  if (!shard.thresholds.empty()) j["thresholds"] = verdictsJson(shard.thresholds);
  return j;
}

}  // namespace

// The check goes out by name, with the enum's number as the index, so GatewayCheck and
// kGatewayCheckNames must keep the same order. An absent message is null, which keeps it apart
// from an empty text.
nlohmann::ordered_json gatewayExamplesJson(const std::vector<GatewayExample>& examples) {
  ordered_json out = ordered_json::array();
  for (const GatewayExample& e : examples) {
    out.push_back({{"check", kGatewayCheckNames[static_cast<std::size_t>(e.check)]},
                   {"tid", e.tid},
                   {"id", e.id},
                   {"t", e.t},
                   {"seconds", figure(e.seconds)},
                   {"message", e.message ? ordered_json(*e.message) : ordered_json(nullptr)}});
  }
  return out;
}

nlohmann::ordered_json gatewayRefusedJson(
    const std::vector<std::pair<std::string, std::uint64_t>>& refused) {
  // In the order of the values, as a reader of the object sees it.
  std::vector<std::pair<std::string, std::uint64_t>> sorted = refused;
  // Pairs compare by the result first and then by the count. ordered_json keeps the order of
  // insertion, so this sort settles the order of the members.
  std::sort(sorted.begin(), sorted.end());
  ordered_json out = ordered_json::object();
  for (const auto& [result, n] : sorted) out[result] = n;
  return out;
}

// Builds the whole document in memory, then prints it with an indent of two and non-ASCII text
// left as it is. A member added, renamed or dropped here needs the same change in reportAt, which
// takes an exact set of names.
std::string reportJson(const Report& report) {
  ordered_json j;
  j["terminals"] = terminalCounts(report.terminals);
  ordered_json requests = ordered_json::object();
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const KindTotals& f = report.requests[k];
    requests[std::string(kRequestKindNames[k])] = {
        {"count", f.count},
        {"replies", f.replies},
        {"scenarioHits", f.scenarioHits},
        {"addedLatencyMs", figures(f.addedLatencyMs, kAddedFigureNames)}};
  }
  j["requests"] = requests;
  ordered_json outcomes = ordered_json::object();
  for (std::size_t o = 0; o < kOutcomes; ++o) {
    outcomes[std::string(kOutcomeNames[o])] = report.connections[o];
  }
  j["connections"] = outcomes;
  j["tlsHandshakes"] = {{"full", report.fullHandshakes}, {"resumed", report.resumedHandshakes}};
  j["loopLagMs"] = figures(report.loopLagMs, kLagFigureNames);
  j["overloaded"] = {{"seconds", report.overloaded.seconds},
                     {"rampRate", report.overloaded.rampRate}};
  j["errors"] = report.errors;
  j["seconds"] = report.seconds;
  ordered_json each = ordered_json::array();
  for (const TerminalRow& t : report.perTerminal) {
    ordered_json byKind = ordered_json::object();
    for (std::size_t k = 0; k < kRequestKinds; ++k) {
      byKind[std::string(kRequestKindNames[k])] = t.requests[k];
    }
    each.push_back({{"tid", t.tid},
                    {"connectedSeconds", t.connectedSeconds},
                    {"connections", t.connections},
                    {"requests", byKind},
                    {"errors", t.errors},
                    {"ended", t.ended}});
  }
  j["perTerminal"] = each;
  ordered_json latency = ordered_json::object();
  ordered_json buckets = ordered_json::object();
  for (std::size_t i = 0; i < kHistograms; ++i) {
    // Percentiles and buckets come from the same histogram, so the two parts agree. Buckets of
    // several shards can be added up and percentiles cannot, so the buckets are what readReport
    // keeps.
    latency[histogramName(i)] = figures(latencyFigures(report.histograms[i]), kLatencyFigureNames);
    buckets[histogramName(i)] = histogramJson(report.histograms[i]);
  }
  j["latencyMs"] = latency;
  j["histograms"] = buckets;
  const GatewayTotals& g = report.gateway;
  ordered_json gatewayLatency = ordered_json::object();
  ordered_json gatewayBuckets = ordered_json::object();
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    const std::string name(kGatewayHistogramNames[h]);
    gatewayLatency[name] = figures(latencyFigures(g.histograms[h]), kLatencyFigureNames);
    gatewayBuckets[name] = histogramJson(g.histograms[h]);
  }
  j["gateway"] = {{"ackTimeoutSeconds", g.ackTimeoutSeconds},
                  {"replyMs", gatewayLatency},
                  {"histograms", gatewayBuckets},
                  {"checks", checksJson(g.checks)},
                  {"refused", gatewayRefusedJson(g.refused)},
                  {"pendingAtEnd", g.pendingAtEnd},
                  {"examples", gatewayExamplesJson(g.examples)}};
  ordered_json series = ordered_json::array();
  for (const SeriesEntry& e : report.series) series.push_back(seriesEntryJson(e));
  j["series"] = series;
  j["thresholds"] = verdictsJson(report.thresholds);
  // Unset shards leave the member out, while a set but empty list is written as []; reportAt keeps
  // that difference.
  if (report.shards) {
    ordered_json shards = ordered_json::array();
    for (const Shard& s : *report.shards) shards.push_back(shardJson(s));
    j["shards"] = shards;
  }
  // Texts from the gateway may hold invalid UTF-8: replaced, not fatal.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Puts the report in place of the page's first @REPORT@. The marker is looked up in the page
// alone, so the same text inside the report stays data.
std::string reportHtml(std::string_view page, std::string_view reportJson) {
  // Inside the page's script element the report may hold no "</script":
  // every < is written as its JSON escape.
  std::string data;
  // A lower bound: each < grows from one character to six, and the string makes more room when it
  // needs it.
  data.reserve(reportJson.size());
  for (char c : reportJson) {
    if (c == '<') {
      data += "\\u003c";
    } else {
      data += c;
    }
  }
  const std::size_t at = page.find("@REPORT@");
  // A page without the marker comes back unchanged, and the report is not in it.
  if (at == std::string_view::npos) return std::string(page);
  // 8 is the length of @REPORT@, so a longer or shorter marker needs another number here.
  return std::string(page.substr(0, at)) + data + std::string(page.substr(at + 8));
}

}  // namespace tavrin::fleet
