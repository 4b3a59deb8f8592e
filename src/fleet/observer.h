// What a fleet counts of each terminal's session: its requests by kind in
// the terminal's own figures, and requests, replies, scenario hits and
// added latency summed over the fleet. Counters are atomic, so sessions on
// any thread may report while the status line reads them.
#pragma once

#include <chrono>
#include <cstdint>

#include "metrics.h"
#include "session.h"

namespace tavrin::fleet {

class FiguresObserver final : public SessionObserver {
 public:
  FiguresObserver(FleetFigures& fleet, TerminalFigures& terminal)
      : fleet_(fleet), terminal_(terminal) {}

  void requestReceived(RequestKind kind) override {
    const auto k = static_cast<std::size_t>(kind);
    terminal_.requests[k].fetch_add(1, std::memory_order_relaxed);
    fleet_.kinds[k].requests.fetch_add(1, std::memory_order_relaxed);
  }
  void replySent(RequestKind kind) override {
    fleet_.kinds[static_cast<std::size_t>(kind)].replies.fetch_add(1, std::memory_order_relaxed);
  }
  void scenarioApplied(RequestKind kind) override {
    fleet_.kinds[static_cast<std::size_t>(kind)].scenarioHits.fetch_add(
        1, std::memory_order_relaxed);
  }
  void requestHandled(RequestKind kind, std::chrono::nanoseconds added) override {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(added).count();
    fleet_.kinds[static_cast<std::size_t>(kind)].addedLatency.add(
        micros > 0 ? static_cast<std::uint64_t>(micros) : 0);
  }

 private:
  FleetFigures& fleet_;
  TerminalFigures& terminal_;
};

}  // namespace tavrin::fleet
