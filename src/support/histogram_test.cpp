/*
 * Checks the latency histogram's merging, bucket bounds, percentiles and exported counts. The
 * merge, percentile and export tests feed samples into a heap-held histogram, take a snapshot and
 * examine that; merging goes through snapshots too, so one histogram is read before another takes
 * its samples in. The bucket test needs no histogram, since it sets the static value-to-bucket
 * mapping against its inverse bound.
 */
#include "support/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin {
namespace {

// A histogram cannot be moved (its counters are atomics): handed out on the heap.
std::unique_ptr<LatencyHistogram> histogramOf(const std::vector<std::uint64_t>& samples) {
  auto h = std::make_unique<LatencyHistogram>();
  for (std::uint64_t s : samples) h->add(s);
  return h;
}

// The maximum is compared apart from the buckets because they cannot tell close values from one
// another: 5'000 and 5'001 both lie in 4'992..5'023.
void expectSame(const LatencyHistogram::Snapshot& a, const LatencyHistogram::Snapshot& b) {
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.max, b.max);
}

TEST(LatencyHistogramMerge, CountsAsIfEverySampleWereAddedToOne) {
  const std::vector<std::uint64_t> first = {0, 5, 63, 64, 100, 1'000, 250'000};
  const std::vector<std::uint64_t> second = {5, 70, 99'999, 3'000'000};
  std::vector<std::uint64_t> all = first;
  all.insert(all.end(), second.begin(), second.end());

  auto merged = histogramOf(first);
  merged->merge(histogramOf(second)->snapshot());

  const LatencyHistogram::Snapshot got = merged->snapshot();
  expectSame(got, histogramOf(all)->snapshot());
  EXPECT_EQ(got.total, 11u);
  EXPECT_EQ(got.max, 3'000'000u);
  // 5 occurs once in each list, and below 128 a value has a bucket to itself, so the merged count
  // there must be exactly 2.
  EXPECT_EQ(got.counts[LatencyHistogram::bucketOf(5)], 2u);
}

TEST(LatencyHistogramMerge, KeepsTheLargerMaximum) {
  auto h = histogramOf({5'000});
  h->merge(histogramOf({10, 20})->snapshot());
  EXPECT_EQ(h->snapshot().max, 5'000u);
  // The bucket of 5'000 ends at 5'023, so this result also depends on the cap at the exact
  // maximum.
  EXPECT_EQ(h->snapshot().percentile(100), 5'000u);

  h->merge(histogramOf({7'000})->snapshot());
  EXPECT_EQ(h->snapshot().max, 7'000u);
}

TEST(LatencyHistogramMerge, AnEmptySnapshotChangesNothing) {
  auto h = histogramOf({42, 4'200});
  const LatencyHistogram::Snapshot before = h->snapshot();
  // An empty snapshot carries a max of 0, which must not replace the 4'200 already held.
  h->merge(LatencyHistogram().snapshot());
  expectSame(h->snapshot(), before);
}

TEST(LatencyHistogramMerge, IntoAnEmptyHistogramGivesTheSnapshotBack) {
  auto source = histogramOf({1, 2, 3, 1'234, 98'765});
  auto h = std::make_unique<LatencyHistogram>();
  h->merge(source->snapshot());
  expectSame(h->snapshot(), source->snapshot());
  EXPECT_EQ(h->snapshot().percentile(50), source->snapshot().percentile(50));
}

TEST(LatencyHistogramMerge, OfTheSameSnapshotTwiceDoublesEveryCount) {
  auto h = histogramOf({10, 10'000});
  const LatencyHistogram::Snapshot once = h->snapshot();
  h->merge(once);
  const LatencyHistogram::Snapshot twice = h->snapshot();
  EXPECT_EQ(twice.total, 4u);
  EXPECT_EQ(twice.counts[LatencyHistogram::bucketOf(10'000)], 2u);
  // Subtracting the first snapshot's 2 samples from the 4 now held leaves the 2 that the merge
  // added.
  EXPECT_EQ(twice.since(once).total, 2u);
}

TEST(LatencyHistogramBuckets, EveryValueLiesInItsBucketWithinOnePart128) {
  // Every bucket edge and its neighbours, from 0 to beyond the last octave.
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 1'000; ++v) values.push_back(v);
  for (unsigned bit = 7; bit < 46; ++bit) {
    for (std::uint64_t step = 0; step < 128; step += 7) {
      // With bit 8 and step 7 this gives 135 << 1 = 270, the start of bucket 270..271; its
      // neighbour 269 closes the bucket before. Bit 45 goes past the last octave.
      const std::uint64_t edge = (std::uint64_t{128} + step) << (bit - 7);
      values.insert(values.end(), {edge - 1, edge, edge + 1});
    }
  }
  for (std::uint64_t v : values) {
    const std::size_t b = LatencyHistogram::bucketOf(v);
    ASSERT_LT(b, LatencyHistogram::kBuckets);
    // The last bucket also takes values above its nominal bound, so the checks below would fail
    // for them.
    if (b == LatencyHistogram::kBuckets - 1) continue;  // beyond the top: only counted
    const std::uint64_t upper = LatencyHistogram::upperBound(b);
    // Taking the lower edge from the previous bucket's bound also proves that neighbouring buckets
    // leave no gap and do not overlap.
    const std::uint64_t lower = b == 0 ? 0 : LatencyHistogram::upperBound(b - 1) + 1;
    ASSERT_LE(lower, v) << v;
    ASSERT_LE(v, upper) << v;
    ASSERT_LE(static_cast<double>(upper - lower), static_cast<double>(lower) / 128.0 + 1e-9) << v;
  }
  EXPECT_EQ(LatencyHistogram::bucketOf(~std::uint64_t{0}), LatencyHistogram::kBuckets - 1);
  EXPECT_EQ(LatencyHistogram::upperBound(LatencyHistogram::kBuckets - 1),
            (std::uint64_t{1} << 45) - 1);
}

TEST(LatencyHistogramPercentile, TakesTheCeilingRankAndNeverPassesTheMaximum) {
  // 1000 samples 1..1000 ns, exact buckets below 128.
  std::vector<std::uint64_t> samples;
  for (std::uint64_t v = 1; v <= 1'000; ++v) samples.push_back(v);
  const LatencyHistogram::Snapshot s = histogramOf(samples)->snapshot();
  struct Case {
    double percent;
    std::uint64_t expected;
  } cases[] = {
      {50, 501},     // rank 500 lies in the bucket 500..501
      {99.9, 999},   // rank 999, not 1000 (floating point would say 999.0000000000001)
      {100, 1'000},  // the maximum, not its bucket's bound
      {0.01, 1},     // at least rank 1
  };
  for (const Case& c : cases) EXPECT_EQ(s.percentile(c.percent), c.expected) << c.percent;
  // Rank ceil(0.5 * 2) = 1 picks the smaller sample, and 100 is below 128, hence exact.
  EXPECT_EQ(histogramOf({100, 200})->snapshot().percentile(50), 100u);
  EXPECT_EQ(LatencyHistogram().snapshot().percentile(50), 0u);
}

TEST(LatencyHistogramExport, CountsEachSampleUnderItsRoundBound) {
  // A bound is inclusive, as a scraper's "le" is.
  auto h = histogramOf({0, 100'000, 100'001, 999'999'999, 1'000'000'000, 60'000'000'000});
  const LatencyHistogram::Snapshot s = h->snapshot();
  EXPECT_EQ(s.exported[0], 2u);   // <= 100 us
  EXPECT_EQ(s.exported[1], 1u);   // <= 250 us
  EXPECT_EQ(s.exported[12], 2u);  // <= 1 s
  // 60 s exceeds the largest bound, 30 s, and so lands in the extra slot after the 17 bounded
  // ones.
  EXPECT_EQ(s.exported.back(), 1u);
  EXPECT_EQ(s.sum, 0u + 100'000 + 100'001 + 999'999'999 + 1'000'000'000 + 60'000'000'000);
}

}  // namespace
}  // namespace tavrin
