#include "fleet/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tavrin::fleet {
namespace {

using Samples = std::array<std::vector<std::uint64_t>, kHistograms>;

// A few thousand latencies in nanoseconds by histogram: several shapes,
// the edges of the exact range and of the last bucket, a histogram with
// three samples and one with none.
Samples latencySamples(std::mt19937_64& random) {
  Samples all;
  std::lognormal_distribution<double> lognormal(std::log(2e6), 0.6);
  std::exponential_distribution<double> exponential(1 / 300e3);
  std::uniform_int_distribution<std::uint64_t> exact(0, 127), slow(1'000'000'000, 30'000'000'000);
  std::normal_distribution<double> normal(5e6, 1e6);
  std::uniform_real_distribution<double> uniform(50e3, 80e6);
  auto& pay = all[0];
  for (int i = 0; i < 2500; ++i) pay.push_back(static_cast<std::uint64_t>(lognormal(random)));
  for (int i = 0; i < 800; ++i) pay.push_back(static_cast<std::uint64_t>(exponential(random)));
  for (int i = 0; i < 300; ++i) pay.push_back(exact(random));
  for (int i = 0; i < 30; ++i) pay.push_back(slow(random));
  pay.insert(pay.end(), {127, 128, 255, 256, (1u << 20) - 1, 1u << 20, (std::uint64_t{1} << 45) - 1,
                         (std::uint64_t{1} << 45) + 12345});
  for (int i = 0; i < 1500; ++i) all[1].push_back(static_cast<std::uint64_t>(std::max(0.0, normal(random))));
  all[2] = {7'000'001, 7'000'002, 9'500'000};  // REFUND.ack: in one report only
  for (int i = 0; i < 900; ++i) all[kReplyHistograms].push_back(static_cast<std::uint64_t>(uniform(random)));
  for (int i = 0; i < 700; ++i) {
    all[kReplyHistograms + 1].push_back(static_cast<std::uint64_t>(
        1e6 / std::pow(std::uniform_real_distribution<double>(1e-3, 1)(random), 1 / 1.5)));
  }
  return all;
}

LatencyHistogram::Snapshot histogramOf(const std::vector<std::uint64_t>& samples) {
  auto h = std::make_unique<LatencyHistogram>();
  for (std::uint64_t s : samples) h->add(s);
  return h->snapshot();
}

// A shard's report as the fleet writes it, of `samples`.
std::string shardReport(std::size_t shard, const Samples& samples) {
  Report r;
  r.terminals = {2, 2, 0};
  for (int i = 0; i < 2; ++i) {
    TerminalRow& t = r.perTerminal.emplace_back();
    t.tid = "T" + std::to_string(shard) + "-" + std::to_string(i);
    t.ended = "closed by gateway";
  }
  for (std::size_t h = 0; h < kHistograms; ++h) r.histograms[h] = histogramOf(samples[h]);
  r.requests[0].count = samples[0].size();
  r.seconds = 60.0 + static_cast<double>(shard);
  return reportJson(r);
}

TEST(Merge, AddsHistogramsExactlyAndTakesPercentilesFromTheMergedBuckets) {
  for (std::size_t shards : {3u, 4u, 5u}) {
    std::mt19937_64 random(20261216 + shards);
    const Samples all = latencySamples(random);
    // Each sample to one shard at random; a histogram's few samples to one.
    std::vector<Samples> split(shards);
    for (std::size_t h = 0; h < kHistograms; ++h) {
      const std::size_t fixed = std::uniform_int_distribution<std::size_t>(0, shards - 1)(random);
      for (std::uint64_t ns : all[h]) {
        const std::size_t to = all[h].size() < 10
                                   ? fixed
                                   : std::uniform_int_distribution<std::size_t>(0, shards - 1)(random);
        split[to][h].push_back(ns);
      }
    }
    std::vector<Report> reports;
    for (std::size_t k = 0; k < shards; ++k) {
      Result<Report> read = readReport("pod.json", shardReport(k, split[k]));
      ASSERT_TRUE(read.has_value()) << read.error().message;
      reports.push_back(std::move(read).value());
    }
    ReportSum sum;
    for (std::size_t k = 0; k < shards; ++k) {
      ASSERT_TRUE(sum.add(reports[k], "pod-" + std::to_string(k) + ".json").has_value());
    }
    // The same added in another grouping and order: two first, written and
    // read back, then the others in reverse, then those two.
    ReportSum some, regrouped;
    for (std::size_t k = 0; k < 2; ++k) ASSERT_TRUE(some.add(reports[k], std::to_string(k)).has_value());
    Result<Report> someRead = readReport("some.json", reportJson(some.sum()));
    ASSERT_TRUE(someRead.has_value()) << someRead.error().message;
    for (std::size_t k = shards; k-- > 2;) {
      ASSERT_TRUE(regrouped.add(reports[k], std::to_string(k)).has_value());
    }
    ASSERT_TRUE(regrouped.add(someRead.value(), "some.json").has_value());
    for (std::size_t h = 0; h < kHistograms; ++h) {
      EXPECT_EQ(regrouped.sum().histograms[h].counts, sum.sum().histograms[h].counts);
      EXPECT_EQ(latencyFigures(regrouped.sum().histograms[h]),
                latencyFigures(sum.sum().histograms[h]));
    }
    ASSERT_EQ(regrouped.sum().shards->size(), shards);
    // Each shard's own figures, from its own buckets.
    for (std::size_t k = 0; k < shards; ++k) {
      const Shard& own = (*sum.sum().shards)[k];
      EXPECT_EQ(own.source, "pod-" + std::to_string(k) + ".json");
      EXPECT_EQ(own.latencyMs[0][4], static_cast<double>(*std::max_element(
                                         split[k][0].begin(), split[k][0].end())) / 1e6);
    }
    // Written and read back, as a merged report is given to merge again.
    Result<Report> merged = readReport("fleet.json", reportJson(sum.sum()));
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    EXPECT_EQ(merged.value().seconds, 60.0 + static_cast<double>(shards - 1));
    EXPECT_EQ(merged.value().perTerminal.size(), 2 * shards);
    ASSERT_EQ(merged.value().shards->size(), shards);

    for (std::size_t h = 0; h < kHistograms; ++h) {
      SCOPED_TRACE(histogramName(h) + " over " + std::to_string(shards) + " shards");
      const LatencyHistogram::Snapshot whole = histogramOf(all[h]);
      const LatencyHistogram::Snapshot& got = merged.value().histograms[h];
      EXPECT_EQ(got.counts, whole.counts);
      EXPECT_EQ(got.total, whole.total);
      EXPECT_EQ(got.max, whole.max);
      EXPECT_EQ(got.sum, whole.sum);
      EXPECT_EQ(latencyFigures(got), latencyFigures(whole));
      for (double p : {50.0, 90.0, 99.0, 99.9, 100.0}) {
        EXPECT_EQ(got.percentile(p), whole.percentile(p)) << p;
      }
      // And within a bucket's width above the samples' own percentile.
      std::vector<std::uint64_t> sorted = all[h];
      std::sort(sorted.begin(), sorted.end());
      for (double p : {50.0, 90.0, 99.0}) {
        if (sorted.empty()) continue;
        const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size())));
        const std::uint64_t exact = sorted[std::max<std::size_t>(rank, 1) - 1];
        if (exact >= (std::uint64_t{1} << 45)) continue;
        EXPECT_LE(exact, got.percentile(p));
        EXPECT_LE(static_cast<double>(got.percentile(p)), static_cast<double>(exact) * (1 + 1.0 / 128));
      }
    }
  }
}

TEST(Merge, BoundsWhatCannotBeAddedAndAddsTheSeriesByInterval) {
  Report first, second;
  first.terminals = second.terminals = {0, 0, 0};
  first.requests[0].addedLatencyMs = {0.3, 0.6, 1.5, 3.0};
  second.requests[0].addedLatencyMs = {0.2, 0.9, 4.0, 8.0};
  first.loopLagMs = {0.1, 2.0, 9.0};
  second.loopLagMs = {0.3, std::nullopt, 4.0};
  first.overloaded = {1.5, 300};
  second.overloaded = {0, 450};
  SeriesEntry a;
  a.t = 5;
  a.terminals = {0, 1, 10, 0};
  a.requests[0] = 2.5;
  a.latency[0] = std::array<double, 3>{1.0, 2.0, 3.0};
  a.cpu = 0.5;
  a.rss = 1000;
  SeriesEntry b = a;
  b.t = 5.5;
  b.latency[0] = std::array<double, 3>{0.5, 4.0, 2.5};
  b.latency[1] = std::array<double, 3>{7.0, 8.0, 9.0};
  b.cpu = 1.0;
  first.series = {a};
  second.series = {b, b};
  ReportSum sum;
  ASSERT_TRUE(sum.add(first, "a").has_value());
  ASSERT_TRUE(sum.add(second, "b").has_value());
  const Report& r = sum.sum();
  EXPECT_EQ(r.requests[0].addedLatencyMs, (AddedFigures{0.3, 0.9, 4.0, 8.0}));
  EXPECT_EQ(r.loopLagMs, (LagFigures{0.3, 2.0, 9.0}));
  EXPECT_EQ(r.overloaded.seconds, 1.5);
  EXPECT_EQ(r.overloaded.rampRate, 750);
  ASSERT_EQ(r.series.size(), 2u);
  EXPECT_EQ(r.series[0].t, 5.5);
  EXPECT_EQ(r.series[0].terminals, (std::array<std::uint64_t, 4>{0, 2, 20, 0}));
  EXPECT_EQ(r.series[0].requests[0], 5.0);
  EXPECT_EQ(r.series[0].latency[0], (std::array<double, 3>{1.0, 4.0, 3.0}));
  EXPECT_EQ(r.series[0].latency[1], (std::array<double, 3>{7.0, 8.0, 9.0}));
  EXPECT_EQ(r.series[0].cpu, 1.5);
  EXPECT_EQ(r.series[0].rss, 2000u);
  EXPECT_EQ(r.series[1].t, 5.5);
  EXPECT_EQ(r.series[1].terminals[2], 10u);
}

TEST(Merge, RefusesATerminalInTwoReports) {
  Report one;
  one.terminals = {1, 1, 0};
  one.perTerminal.push_back({"T2", 1, 1, {}, 0, "closed by gateway"});
  ReportSum sum;
  ASSERT_TRUE(sum.add(one, "pod-0.log").has_value());
  const Status again = sum.add(one, "pod-1.log");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "terminal T2 is in both pod-0.log and pod-1.log: the shards overlap");
  EXPECT_EQ(sum.sum().terminals.total, 1u);
}

}  // namespace
}  // namespace tavrin::fleet

namespace tavrin::fleet {
namespace {

// A shard's gateway figures: reply times, checks and refusals.
Report gatewayShard(std::size_t shard, std::initializer_list<std::uint64_t> payAdvice) {
  Report r;
  r.terminals = {1, 1, 0};
  r.perTerminal.emplace_back().tid = "G" + std::to_string(shard);
  r.gateway.ackTimeoutSeconds = static_cast<double>(5 * (shard + 1));
  r.gateway.histograms[static_cast<std::size_t>(Exchange::PayAdvice)] = histogramOf(payAdvice);
  r.gateway.checks[static_cast<std::size_t>(GatewayCheck::Unacknowledged)] = shard + 1;
  r.gateway.refused = {{"DECLINED", 1}, {shard == 0 ? "BUSY" : "LIMIT", 2}};
  r.gateway.pendingAtEnd = 1;
  return r;
}

TEST(ReportSum, AddsTheGatewaysFiguresExactlyAndKeepsTheEarliestExamples) {
  std::vector<double> early, late;
  for (int i = 0; i < 15; ++i) early.push_back(10.0 + i);
  for (int i = 0; i < 15; ++i) late.push_back(0.5 + 2 * i);
  ReportSum sum;
  Report a = gatewayShard(0, {10'000'000, 20'000'000});
  Report b = gatewayShard(1, {30'000'000});
  for (double t : early) a.gateway.examples.push_back({GatewayCheck::Unacknowledged, "G0", "x", t, 30.0, {}});
  for (double t : late) b.gateway.examples.push_back({GatewayCheck::Unacknowledged, "G1", "x", t, 30.0, {}});
  ASSERT_TRUE(sum.add(a, "a.json").has_value());
  ASSERT_TRUE(sum.add(b, "b.json").has_value());
  const GatewayTotals& g = sum.sum().gateway;
  const LatencyHistogram::Snapshot& pay = g.histograms[static_cast<std::size_t>(Exchange::PayAdvice)];
  EXPECT_EQ(pay.counts, histogramOf({10'000'000, 20'000'000, 30'000'000}).counts);
  EXPECT_EQ(g.checks[static_cast<std::size_t>(GatewayCheck::Unacknowledged)], 3u);
  const std::vector<std::pair<std::string, std::uint64_t>> refused = {
      {"DECLINED", 2}, {"BUSY", 2}, {"LIMIT", 2}};
  EXPECT_EQ(g.refused, refused);
  EXPECT_EQ(g.pendingAtEnd, 2u);
  EXPECT_EQ(g.ackTimeoutSeconds, 10);
  ASSERT_EQ(g.examples.size(), GatewayFigures::kExamples);
  std::vector<double> all = early;
  all.insert(all.end(), late.begin(), late.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < g.examples.size(); ++i) EXPECT_EQ(g.examples[i].t, all[i]);

  // Written and read back, the sum is the same.
  const std::string text = reportJson(sum.sum());
  Result<Report> read = readReport("sum.json", text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(reportJson(read.value()), text);
}

}  // namespace
}  // namespace tavrin::fleet
