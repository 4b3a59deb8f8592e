/*
 * Counts durations in buckets whose width doubles with each power of two, so the relative error
 * stays bounded while small values are exact. Recording uses relaxed atomics and takes no lock;
 * reading goes through a Snapshot, a plain copy that can be subtracted, added up and asked for
 * percentiles. bucketOf and upperBound must stay inverse to each other, because percentiles are
 * read back from bucket numbers alone.
 */
#include "support/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tavrin {

std::size_t LatencyHistogram::bucketOf(std::uint64_t nanos) {
  if (nanos < kSub) return static_cast<std::size_t>(nanos);
  const unsigned msb = 63u - static_cast<unsigned>(std::countl_zero(nanos));
  if (msb > kTopBit) return kBuckets - 1;
  // The shift leaves the leading bit and kSubBits bits after it. If kSubBits were 3 and kSub 8, 20
  // would have msb 4 and shift 1, giving 8 + 8 + (10 - 8) = 18; upperBound(18) would be (11 << 1)
  // - 1 = 21, the last value sharing that bucket.
  const unsigned shift = msb - kSubBits;
  return kSub + (msb - kSubBits) * kSub + static_cast<std::size_t>((nanos >> shift) - kSub);
}

std::uint64_t LatencyHistogram::upperBound(std::size_t bucket) {
  if (bucket < kSub) return bucket;
  const std::size_t k = bucket - kSub;
  const unsigned shift = static_cast<unsigned>(k / kSub);
  return ((kSub + k % kSub + 1) << shift) - 1;
}

void LatencyHistogram::add(std::uint64_t nanos) {
  counts_[bucketOf(nanos)].fetch_add(1, std::memory_order_relaxed);
  // Finds the first bound not below the value, so a value equal to a bound counts under it. One
  // beyond the last bound goes to the extra slot at the end.
  const auto bound = std::lower_bound(kExportBounds.begin(), kExportBounds.end(), nanos);
  exported_[static_cast<std::size_t>(bound - kExportBounds.begin())].fetch_add(
      1, std::memory_order_relaxed);
  sum_.fetch_add(nanos, std::memory_order_relaxed);
  raiseMax(nanos);
}

void LatencyHistogram::merge(const Snapshot& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (other.counts[i] != 0) counts_[i].fetch_add(other.counts[i], std::memory_order_relaxed);
  }
  for (std::size_t i = 0; i < exported_.size(); ++i) {
    exported_[i].fetch_add(other.exported[i], std::memory_order_relaxed);
  }
  sum_.fetch_add(other.sum, std::memory_order_relaxed);
  raiseMax(other.max);
}

void LatencyHistogram::raiseMax(std::uint64_t nanos) {
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (nanos > seen &&
         !max_.compare_exchange_weak(seen, nanos, std::memory_order_relaxed)) {
  }
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot s;
  snapshotInto(s);
  return s;
}

void LatencyHistogram::snapshotInto(Snapshot& s) const {
  s.counts.resize(kBuckets);
  // The total is summed from the counts just read, so the two agree even while other threads add;
  // percentile relies on that to reach its rank. The sum and the maximum may include slightly
  // different samples.
  s.total = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    s.counts[i] = counts_[i].load(std::memory_order_relaxed);
    s.total += s.counts[i];
  }
  for (std::size_t i = 0; i < exported_.size(); ++i) {
    s.exported[i] = exported_[i].load(std::memory_order_relaxed);
  }
  s.max = max_.load(std::memory_order_relaxed);
  s.sum = sum_.load(std::memory_order_relaxed);
}

// The earlier snapshot must come from the same histogram, or the unsigned differences wrap around.
// The largest sample of the interval is not recorded, so max becomes the upper bound of the
// highest bucket that grew, capped by the overall maximum.
LatencyHistogram::Snapshot LatencyHistogram::Snapshot::since(const Snapshot& earlier) const {
  Snapshot d;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    d.counts[i] = counts[i] - earlier.counts[i];
    d.total += d.counts[i];
    if (d.counts[i] != 0) d.max = upperBound(i);
  }
  for (std::size_t i = 0; i < exported.size(); ++i) d.exported[i] = exported[i] - earlier.exported[i];
  d.sum = sum - earlier.sum;
  d.max = std::min(d.max, max);
  return d;
}

void LatencyHistogram::Snapshot::add(const Snapshot& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += other.counts[i];
  for (std::size_t i = 0; i < exported.size(); ++i) exported[i] += other.exported[i];
  total += other.total;
  sum += other.sum;
  max = std::max(max, other.max);
}

std::uint64_t LatencyHistogram::Snapshot::percentile(double percent) const {
  if (total == 0) return 0;
  // The rank in whole samples, in integers: in floating point 99.9 % of
  // 1000 is a hair above 999.
  const auto permille = static_cast<std::uint64_t>(std::llround(percent * 10.0));
  // Rounds up: 99.9 % of 1000 samples gives (999 * 1000 + 999) / 1000 = 999, and 99 % of 10 gives
  // 10.
  std::uint64_t rank = (permille * total + 999) / 1000;
  // Rank 0 would be met by the first bucket even when it is empty.
  rank = std::clamp<std::uint64_t>(rank, 1, total);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts[i];
    // A bucket's bound may lie above every sample in it, so the answer is capped at max.
    if (seen >= rank) return std::min(upperBound(i), max);
  }
  return max;
}

}  // namespace tavrin
