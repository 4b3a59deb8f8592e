/*
 * Checks merging by building small histograms from listed samples and comparing their snapshots.
 * The reference is a histogram that received the same samples directly, or a snapshot taken before
 * the merge. Counts, total and maximum are compared together, since a merge has to carry all three
 * over.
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

void expectSame(const LatencyHistogram::Snapshot& a, const LatencyHistogram::Snapshot& b) {
  EXPECT_EQ(a.counts, b.counts);
  EXPECT_EQ(a.total, b.total);
  EXPECT_EQ(a.max, b.max);
}

// The sample 5 is in both lists, so its bucket must reach 2 and the total 7 + 4 = 11.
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
  EXPECT_EQ(got.counts[LatencyHistogram::bucketOf(5)], 2u);
}

TEST(LatencyHistogramMerge, KeepsTheLargerMaximum) {
  auto h = histogramOf({5'000});
  h->merge(histogramOf({10, 20})->snapshot());
  EXPECT_EQ(h->snapshot().max, 5'000u);
  // 5000 falls in the bucket that ends at 5119; the percentile gives 5000 because the edge is
  // capped at the maximum.
  EXPECT_EQ(h->snapshot().percentile(1.0), 5'000u);

  h->merge(histogramOf({7'000})->snapshot());
  EXPECT_EQ(h->snapshot().max, 7'000u);
}

TEST(LatencyHistogramMerge, AnEmptySnapshotChangesNothing) {
  auto h = histogramOf({42, 4'200});
  const LatencyHistogram::Snapshot before = h->snapshot();
  h->merge(LatencyHistogram().snapshot());
  expectSame(h->snapshot(), before);
}

// Zero counts are skipped in a merge, which must still leave the buckets equal to the source's.
TEST(LatencyHistogramMerge, IntoAnEmptyHistogramGivesTheSnapshotBack) {
  auto source = histogramOf({1, 2, 3, 1'234, 98'765});
  auto h = std::make_unique<LatencyHistogram>();
  h->merge(source->snapshot());
  expectSame(h->snapshot(), source->snapshot());
  EXPECT_EQ(h->snapshot().percentile(0.5), source->snapshot().percentile(0.5));
}

TEST(LatencyHistogramMerge, OfTheSameSnapshotTwiceDoublesEveryCount) {
  auto h = histogramOf({10, 10'000});
  const LatencyHistogram::Snapshot once = h->snapshot();
  // A snapshot is a separate copy, so merging it back into its own histogram leaves `once` at two
  // samples.
  h->merge(once);
  const LatencyHistogram::Snapshot twice = h->snapshot();
  EXPECT_EQ(twice.total, 4u);
  EXPECT_EQ(twice.counts[LatencyHistogram::bucketOf(10'000)], 2u);
  // 4 samples less the 2 in `once`.
  EXPECT_EQ(twice.since(once).total, 2u);
}

}  // namespace
}  // namespace tavrin
