// Figures a fleet keeps of its terminals' sessions: requests and replies
// by request type, behaviour-scenario hits, and the latency each terminal
// adds to a request beyond the pauses it must make. Every counter may be
// updated from any session's thread and read at any time; a single
// terminal program keeps none.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace tavrin {

// The requests a terminal answers, as indices.
enum class RequestKind : std::size_t { Pay, Refund, Void, Resend, Iris };
inline constexpr std::size_t kRequestKinds = 5;
inline constexpr std::array<std::string_view, kRequestKinds> kRequestKindNames = {
    "PAY", "REFUND", "VOID", "RESEND", "IRIS"};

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

  static std::size_t bucketOf(std::uint64_t micros);
  static std::uint64_t upperEdge(std::size_t bucket);

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> counts_{};
  std::atomic<std::uint64_t> max_{0};
};

struct KindFigures {
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> scenarioHits{0};
  LatencyHistogram addedLatency;
};

// The fleet's figures, summed over its terminals.
struct FleetFigures {
  std::array<KindFigures, kRequestKinds> kinds;
  std::atomic<std::uint64_t> errors{0};
};

// One terminal's own figures, for its entry in the report.
struct TerminalFigures {
  std::array<std::atomic<std::uint64_t>, kRequestKinds> requests{};
  std::atomic<std::uint64_t> errors{0};
};

// Where one session records; both may be null.
struct Recorder {
  FleetFigures* fleet = nullptr;
  TerminalFigures* terminal = nullptr;
};

}  // namespace tavrin
