// What a fleet counts of each terminal's session: its requests by kind in
// the terminal's own figures, and requests, replies, scenario hits and
// added latency summed over the fleet. Counters are atomic, so sessions on
// any thread may report while the status line and the metrics read them.
// It also feeds the terminal's judge of the gateway every message and adds
// what the judge finds to the fleet's gateway figures.
#pragma once

#include <chrono>
#include <cstdint>

#include "gateway_checks.h"
#include "metrics.h"
#include "session.h"

namespace tavrin::fleet {

inline std::uint64_t nanosOf(std::chrono::nanoseconds d) {
  return d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
}

// Adds one finding to the fleet's gateway figures: its count, and its
// example while fewer than GatewayFigures::kExamples are kept.
void addFinding(GatewayFigures& gateway, std::string_view tid, const GatewayFinding& finding);

class FiguresObserver final : public SessionObserver, private GatewayVerdicts {
 public:
  FiguresObserver(FleetFigures& fleet, TerminalFigures& terminal)
      : fleet_(fleet), terminal_(terminal) {
    terminal_.gateway.setAckTimeout(fleet_.gateway.ackTimeout);
  }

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
  void messageReceived(const ReceivedMessage& m) override {
    terminal_.gateway.received(m.text, m.fields, m.decoded, m.known, m.at, *this);
  }
  void messageWritten(std::string_view text, const MessageFields& fields,
                      std::int64_t at) override {
    terminal_.gateway.sent(text, fields, at, *this);
  }
  void adviceWithheld(std::string_view id, std::int64_t at) override {
    terminal_.gateway.withheld(id, at);
  }
  void sessionEnded(bool byGateway, std::int64_t at) override {
    terminal_.gateway.ended(byGateway, at, *this);
  }

 private:
  void replied(std::size_t histogram, std::int64_t nanos) override {
    fleet_.gateway.reply[histogram].add(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
  }
  void found(const GatewayFinding& finding) override {
    addFinding(fleet_.gateway, terminal_.tid, finding);
  }
  void pendingChanged(std::int64_t delta) override {
    fleet_.gateway.pending.fetch_add(delta, std::memory_order_relaxed);
  }
  void notJudged(std::uint64_t advices) override {
    fleet_.gateway.notJudged.fetch_add(advices, std::memory_order_relaxed);
  }

  FleetFigures& fleet_;
  TerminalFigures& terminal_;
};

}  // namespace tavrin::fleet
