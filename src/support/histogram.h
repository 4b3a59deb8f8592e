// A histogram of latencies in microseconds with buckets of at most 1/32
// relative width: bounded memory whatever the number of samples. Samples
// may be added from any thread and snapshots taken at any time; a snapshot
// can be merged into another histogram, so that histograms kept apart (one
// per thread, say) are summed at the end.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tavrin {

// Latencies in microseconds, in buckets of at most 1/32 relative width.
class LatencyHistogram {
 public:
  static constexpr std::size_t kBuckets = 64 + 40 * 32;
  void add(std::uint64_t micros);
  struct Snapshot {
    std::array<std::uint64_t, kBuckets> counts{};
    std::uint64_t total = 0;
    std::uint64_t max = 0;
    // The value under which `share` (0..1) of the samples lie, in
    // microseconds (a bucket's upper edge); 0 without samples.
    std::uint64_t percentile(double share) const;
    Snapshot since(const Snapshot& earlier) const;
  };
  Snapshot snapshot() const;
  // Adds every sample of `other`, as if each had been added here.
  void merge(const Snapshot& other);

  static std::size_t bucketOf(std::uint64_t micros);
  static std::uint64_t upperEdge(std::size_t bucket);

 private:
  void raiseMax(std::uint64_t micros);
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> max_{0};
};

}  // namespace tavrin
