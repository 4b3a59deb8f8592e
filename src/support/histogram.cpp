/*
 * Counts latencies in atomic buckets, exact below 64 and then 32 to each power of two. Adding and
 * merging both raise bucket counts and then the maximum, with relaxed atomics and no lock. Reading
 * goes through a plain copy, on which differences and percentiles are worked out from bucket upper
 * edges.
 */
#include "support/histogram.h"

#include <bit>

namespace tavrin {

std::size_t LatencyHistogram::bucketOf(std::uint64_t micros) {
  if (micros < 64) return static_cast<std::size_t>(micros);
  const int msb = 63 - std::countl_zero(micros);  // 6 and up
  const int shift = msb - 5;                       // keeps the top 6 bits
  // For 100, msb is 6 and shift 1, so 50 - 32 = 18 gives bucket 82, shared with 101.
  std::size_t bucket = 64 + static_cast<std::size_t>(msb - 6) * 32 +
                       static_cast<std::size_t>((micros >> shift) - 32);
  // Values from 2^46 up share the last bucket.
  return bucket < kBuckets ? bucket : kBuckets - 1;
}

std::uint64_t LatencyHistogram::upperEdge(std::size_t bucket) {
  if (bucket < 64) return bucket;
  const std::size_t k = bucket - 64;
  const int msb = 6 + static_cast<int>(k / 32);
  const int shift = msb - 5;
  return ((32 + k % 32 + 1) << shift) - 1;
}

void LatencyHistogram::add(std::uint64_t micros) {
  counts_[bucketOf(micros)].fetch_add(1, std::memory_order_relaxed);
  raiseMax(micros);
}

void LatencyHistogram::merge(const Snapshot& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (other.counts[i] != 0) counts_[i].fetch_add(other.counts[i], std::memory_order_relaxed);
  }
  raiseMax(other.max);
}

void LatencyHistogram::raiseMax(std::uint64_t micros) {
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has stored a maximum at
  // least as large.
  while (micros > seen &&
         !max_.compare_exchange_weak(seen, micros, std::memory_order_relaxed)) {
  }
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot s;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    s.counts[i] = counts_[i].load(std::memory_order_relaxed);
    s.total += s.counts[i];
  }
  s.max = max_.load(std::memory_order_relaxed);
  return s;
}

// `earlier` must be an older snapshot of the same histogram, or the unsigned subtraction wraps.
LatencyHistogram::Snapshot LatencyHistogram::Snapshot::since(const Snapshot& earlier) const {
  Snapshot d;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    d.counts[i] = counts[i] - earlier.counts[i];
    d.total += d.counts[i];
    if (d.counts[i] != 0) d.max = upperEdge(i);
  }
  if (d.max > max) d.max = max;
  return d;
}

std::uint64_t LatencyHistogram::Snapshot::percentile(double share) const {
  if (total == 0) return 0;
  auto rank = static_cast<std::uint64_t>(share * static_cast<double>(total));
  // A share of 1.0 would otherwise point past the last sample.
  if (rank >= total) rank = total - 1;
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += counts[i];
    if (seen > rank) {
      std::uint64_t edge = upperEdge(i);
      return edge < max ? edge : max;
    }
  }
  return max;
}

}  // namespace tavrin
