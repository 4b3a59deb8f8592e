// A histogram of latencies in nanoseconds, log-linear in the manner of an
// HDR histogram: exact below 128 ns, then 128 buckets for each power of
// two, so that a bucket is never wider than 1/128 (0.78 %) of the values
// it holds. Bounded memory whatever the number of samples, and exact to
// merge: two histograms' buckets add up to the histogram of all their
// samples, so percentiles of pods or threads kept apart can be taken from
// the sum. Samples may be added from any thread and snapshots taken at any
// time.
//
// Beside the fine buckets it counts the samples under a short fixed list of
// round bounds (exportBounds), for the metrics a scraper reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrin {

class LatencyHistogram {
 public:
  static constexpr unsigned kSubBits = 7;  // 128 buckets an octave
  static constexpr std::size_t kSub = std::size_t{1} << kSubBits;
  // Octaves from 2^7 to 2^44 ns; from 2^45 ns (some 9.8 hours) on, every
  // value falls in the last bucket (the maximum stays exact).
  static constexpr unsigned kTopBit = 44;
  static constexpr std::size_t kBuckets = kSub + (kTopBit - kSubBits + 1) * kSub;

  // The round upper bounds of the exported buckets, in nanoseconds, from
  // 100 us to 30 s; the last exported bucket holds every larger value.
  static constexpr std::array<std::uint64_t, 17> kExportBounds = {
      100'000,       250'000,       500'000,        1'000'000,      2'500'000,     5'000'000,
      10'000'000,    25'000'000,    50'000'000,     100'000'000,    250'000'000,   500'000'000,
      1'000'000'000, 2'500'000'000, 5'000'000'000,  10'000'000'000, 30'000'000'000};

  void add(std::uint64_t nanos);

  struct Snapshot {
    Snapshot() : counts(kBuckets, 0) {}
    std::vector<std::uint64_t> counts;  // by bucket, not cumulative
    std::array<std::uint64_t, kExportBounds.size() + 1> exported{};  // likewise
    std::uint64_t total = 0;
    std::uint64_t max = 0;  // the largest sample, exact
    std::uint64_t sum = 0;  // of every sample, in nanoseconds (wraps after 584 years)

    // The value at percentile `percent` (above 0, up to 100): the upper
    // bound of the bucket where the ceil(percent/100 * total)-th smallest
    // sample lies, never above max; 0 without samples.
    std::uint64_t percentile(double percent) const;
    // What was added between `earlier` and this snapshot. Its max is the
    // upper bound of its highest bucket (no more than this one's max).
    Snapshot since(const Snapshot& earlier) const;
    // Adds `other`'s samples in.
    void add(const Snapshot& other);
  };
  Snapshot snapshot() const;
  // The same into `into`, reusing its storage: no allocation once it has
  // held a snapshot.
  void snapshotInto(Snapshot& into) const;
  // Adds every sample of `other`, as if each had been added here.
  void merge(const Snapshot& other);

  static std::size_t bucketOf(std::uint64_t nanos);
  // The largest value bucket `bucket` holds.
  static std::uint64_t upperBound(std::size_t bucket);

 private:
  void raiseMax(std::uint64_t nanos);
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::array<std::atomic<std::uint64_t>, kExportBounds.size() + 1> exported_{};
  std::atomic<std::uint64_t> max_{0};
  std::atomic<std::uint64_t> sum_{0};
};

}  // namespace tavrin
