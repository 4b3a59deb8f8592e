// What a fleet counts of each terminal's session: its requests by kind in
// the terminal's own figures, and requests, replies, scenario hits and
// added latency summed over the fleet. Counters are atomic, so sessions on
// any thread may report while the status line and the metrics read them.
#pragma once

#include <chrono>
#include <cstdint>

#include "metrics.h"
#include "session.h"

namespace tavrin::fleet {

inline std::uint64_t nanosOf(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

class FiguresObserver final : public SessionObserver {
 public:
  FiguresObserver(FleetFigures& fleet, TerminalFigures& terminal)
      : fleet_(fleet), terminal_(terminal) {}

  void requestReceived(RequestKind kind) override {
    const auto k = static_cast<std::size_t>(kind);
    terminal_.requests[k].fetch_add(1, std::memory_order_relaxed);
    fleet_.kinds[k].requests.fetch_add(1, std::memory_order_relaxed);
  }
  void replySent(RequestKind kind, ReplyKind reply, std::chrono::nanoseconds added) override {
    KindFigures& f = fleet_.kinds[static_cast<std::size_t>(kind)];
    f.replies.fetch_add(1, std::memory_order_relaxed);
    f.repliesOf[static_cast<std::size_t>(reply)].fetch_add(1, std::memory_order_relaxed);
    f.replyLatency[static_cast<std::size_t>(reply)].add(nanosOf(added));
  }
  void scenarioApplied(RequestKind kind, std::size_t rule) override {
    fleet_.kinds[static_cast<std::size_t>(kind)].scenarioHits.fetch_add(
        1, std::memory_order_relaxed);
    if (rule >= 1 && rule <= fleet_.rules) {
      fleet_.ruleHits[rule - 1].fetch_add(1, std::memory_order_relaxed);
    }
  }
  void requestHandled(RequestKind kind, std::chrono::nanoseconds added) override {
    fleet_.kinds[static_cast<std::size_t>(kind)].addedLatency.add(nanosOf(added));
  }

 private:
  FleetFigures& fleet_;
  TerminalFigures& terminal_;
};

}  // namespace tavrin::fleet
