#include "fleet/merge.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>

#include "console/console.h"

namespace tavrin::fleet {
namespace {

constexpr std::string_view kProgram = "tavrin-fleet merge";
constexpr std::string_view kUsage =
    "usage: tavrin-fleet merge [-threshold EXPR]... [-report FILE] [-html FILE] [-junit FILE] "
    "REPORT...\n";

// The larger of two percentiles; one without samples does not count.
template <std::size_t N>
void raise(std::array<std::optional<double>, N>& into, const std::array<std::optional<double>, N>& other) {
  for (std::size_t i = 0; i < N; ++i) {
    if (other[i] && (!into[i] || *other[i] > *into[i])) into[i] = other[i];
  }
}

template <typename T, std::size_t N>
void addUp(std::array<T, N>& into, const std::array<T, N>& other) {
  for (std::size_t i = 0; i < N; ++i) into[i] += other[i];
}

// The larger of two sets of percentiles, figure by figure; none does not count.
void raise(std::optional<std::array<double, 3>>& into,
           const std::optional<std::array<double, 3>>& other) {
  if (!other) return;
  if (!into) {
    into = other;
    return;
  }
  for (std::size_t p = 0; p < other->size(); ++p) (*into)[p] = std::max((*into)[p], (*other)[p]);
}

void addInterval(SeriesEntry& into, const SeriesEntry& e) {
  into.t = std::max(into.t, e.t);
  addUp(into.terminals, e.terminals);
  addUp(into.requests, e.requests);
  addUp(into.replies, e.replies);
  for (std::size_t i = 0; i < kReplyHistograms; ++i) raise(into.latency[i], e.latency[i]);
  addUp(into.outcomes, e.outcomes);
  into.errors += e.errors;
  into.cpu += e.cpu;
  into.rss += e.rss;
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    raise(into.gateway.reply[h], e.gateway.reply[h]);
  }
  addUp(into.gateway.checks, e.gateway.checks);
  into.gateway.pending += e.gateway.pending;
}

void addGateway(GatewayTotals& into, const GatewayTotals& g) {
  into.ackTimeoutSeconds = std::max(into.ackTimeoutSeconds, g.ackTimeoutSeconds);
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) into.histograms[h].add(g.histograms[h]);
  addUp(into.checks, g.checks);
  for (const auto& [result, n] : g.refused) {
    auto found = std::find_if(into.refused.begin(), into.refused.end(),
                              [&](const auto& entry) { return entry.first == result; });
    if (found == into.refused.end()) {
      into.refused.emplace_back(result, n);
    } else {
      found->second += n;
    }
  }
  into.pendingAtEnd += g.pendingAtEnd;
  // The earliest of all, as many as one run keeps.
  into.examples.insert(into.examples.end(), g.examples.begin(), g.examples.end());
  std::stable_sort(into.examples.begin(), into.examples.end(),
                   [](const GatewayExample& a, const GatewayExample& b) { return a.t < b.t; });
  if (into.examples.size() > GatewayFigures::kExamples) {
    into.examples.resize(GatewayFigures::kExamples);
  }
}

Shard shardOf(const Report& report, const std::string& source) {
  Shard s;
  s.source = source;
  s.terminals = report.terminals;
  for (std::size_t k = 0; k < kRequestKinds; ++k) s.addedLatencyMs[k] = report.requests[k].addedLatencyMs;
  for (std::size_t i = 0; i < kHistograms; ++i) s.latencyMs[i] = latencyFigures(report.histograms[i]);
  s.thresholds = report.thresholds;
  return s;
}

// The whole of a file, or of standard input for "-".
Result<std::string> readAll(const std::string& name) {
  if (name == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::FILE* file = std::fopen(name.c_str(), "rb");
  if (file == nullptr) return Error{name + ": " + std::strerror(errno)};
  std::string text;
  char chunk[65536];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Error{name + ": cannot be read"};
  return text;
}

bool writeAll(const std::string& name, const std::string& text) {
  std::FILE* file = std::fopen(name.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

void complain(const std::string& message) {
  console::writeError(std::string(kProgram) + ": " + message + "\n");
}

int usageError(const std::string& message) {
  complain(message);
  console::writeError(kUsage);
  return 2;
}

}  // namespace

ReportSum::ReportSum() {
  sum_.shards.emplace();
  sum_.gateway.ackTimeoutSeconds = 0;
}

Status ReportSum::add(const Report& report, const std::string& source) {
  for (const TerminalRow& t : report.perTerminal) {
    const auto found = sourceOf_.find(t.tid);
    if (found != sourceOf_.end()) {
      return Error{"terminal " + t.tid + " is in both " + found->second + " and " + source +
                   ": the shards overlap"};
    }
  }
  for (const TerminalRow& t : report.perTerminal) sourceOf_.emplace(t.tid, source);

  sum_.terminals.total += report.terminals.total;
  sum_.terminals.connected += report.terminals.connected;
  sum_.terminals.failed += report.terminals.failed;
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    KindTotals& into = sum_.requests[k];
    const KindTotals& kind = report.requests[k];
    into.count += kind.count;
    into.replies += kind.replies;
    into.scenarioHits += kind.scenarioHits;
    raise(into.addedLatencyMs, kind.addedLatencyMs);
  }
  addUp(sum_.connections, report.connections);
  sum_.fullHandshakes += report.fullHandshakes;
  sum_.resumedHandshakes += report.resumedHandshakes;
  raise(sum_.loopLagMs, report.loopLagMs);
  // The shards ramp side by side: their paces add up, and so do the
  // times each was held back.
  sum_.overloaded.seconds += report.overloaded.seconds;
  sum_.overloaded.rampRate += report.overloaded.rampRate;
  sum_.errors += report.errors;
  // The shards run side by side.
  sum_.seconds = std::max(sum_.seconds, report.seconds);
  sum_.perTerminal.insert(sum_.perTerminal.end(), report.perTerminal.begin(),
                          report.perTerminal.end());
  for (std::size_t i = 0; i < kHistograms; ++i) sum_.histograms[i].add(report.histograms[i]);
  addGateway(sum_.gateway, report.gateway);
  for (std::size_t i = 0; i < report.series.size(); ++i) {
    if (i == sum_.series.size()) {
      sum_.series.push_back(report.series[i]);
    } else {
      addInterval(sum_.series[i], report.series[i]);
    }
  }
  if (report.shards) {
    sum_.shards->insert(sum_.shards->end(), report.shards->begin(), report.shards->end());
  } else {
    sum_.shards->push_back(shardOf(report, source));
  }
  return {};
}

int mergeCommand(const std::vector<std::string>& args, std::string_view reportPage) {
  const auto help = [](const std::string& a) { return a == "-h" || a == "--help" || a == "-help"; };
  if (args.empty() || std::any_of(args.begin(), args.end(), help)) {
    console::writeError(kUsage);
    return 2;
  }
  std::vector<Threshold> thresholds;
  std::string reportFile, htmlFile, junitFile;
  std::size_t i = 0;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    const std::string& arg = args[i++];
    const std::size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    if (name.starts_with("--")) name.erase(0, 1);
    if (name != "-threshold" && name != "-report" && name != "-html" && name != "-junit") {
      return usageError("unknown switch " + arg);
    }
    std::string value;
    if (equals != std::string::npos) {
      value = arg.substr(equals + 1);
    } else if (i < args.size()) {
      value = args[i++];
    } else {
      return usageError(name + (name == "-threshold" ? " needs an expression" : " needs a file"));
    }
    if (name == "-threshold") {
      Result<Threshold> t = parseThreshold(value);
      if (!t) {
        complain("invalid value \"" + value + "\" for -threshold: " + t.error().message);
        return 2;
      }
      thresholds.push_back(std::move(t).value());
    } else {
      (name == "-report" ? reportFile : name == "-html" ? htmlFile : junitFile) = value;
    }
  }
  const std::vector<std::string> sources(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (sources.empty()) return usageError("no reports");
  for (const std::string& source : sources) {
    if (source.size() > 1 && source[0] == '-') {
      return usageError(source + " after the reports: switches come first");
    }
  }

  ReportSum sum;
  for (const std::string& source : sources) {
    Result<std::string> text = readAll(source);
    if (!text) {
      complain(text.error().message);
      return 1;
    }
    Result<Report> report = readReport(source, text.value());
    if (!report) {
      complain(report.error().message);
      return 1;
    }
    if (Status added = sum.add(report.value(), source); !added) {
      complain(added.error().message);
      return 1;
    }
  }
  Report& merged = sum.sum();
  merged.thresholds = verdictsOf(thresholds, merged);
  console::writeError(thresholdLines(merged.thresholds));
  const std::string json = reportJson(merged);
  if (reportFile.empty()) {
    console::print(json);
    console::flush();
  } else if (!writeAll(reportFile, json)) {
    complain("cannot write the report " + reportFile);
    return 1;
  }
  if (!htmlFile.empty() && !writeAll(htmlFile, reportHtml(reportPage, json))) {
    complain("cannot write the HTML report " + htmlFile);
    return 1;
  }
  if (!junitFile.empty() && !writeAll(junitFile, junitXml(merged))) {
    complain("cannot write the JUnit report " + junitFile);
    return 1;
  }
  if (merged.terminals.failed > 0) {
    complain(std::to_string(merged.terminals.failed) + " of " +
             std::to_string(merged.terminals.total) + " terminals failed");
  }
  return exitStatus(merged);
}

}  // namespace tavrin::fleet
