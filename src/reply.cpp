#include "reply.h"

#include <string>

#include "advice.h"
#include "session.h"

namespace tavrin {
namespace {

using domain::Disconnect;
using domain::Plan;

// Delays are pauses like the one before every send: asleep, not polling,
// with what is printed so far shown first.
void waitFor(Session& session, std::chrono::milliseconds delay) {
  if (delay.count() > 0) pause(session, delay);
}

std::string_view placeName(Disconnect at) {
  switch (at) {
    case Disconnect::BeforeAck: return "before the acknowledgement";
    case Disconnect::AfterAck: return "after the acknowledgement";
    case Disconnect::AfterAdvice: return "after the advice";
    case Disconnect::Never: break;
  }
  return {};
}

void disconnect(Session& session, const Plan& plan) {
  endSession(session, "Scenario " + std::to_string(plan.Rule) + " closed the connection " +
             std::string(placeName(plan.DisconnectAt)));
}

}  // namespace

Plan planFor(Session& session, RequestKind type, std::string_view amount) {
  const auto& rules = session.config.Scenarios;
  if (rules.empty()) return Plan{};
  Plan plan = domain::decide(type, amount, rules, drawUnitInterval);
  if (plan.Rule != 0) {
    session.trace.printLine("Scenario " + std::to_string(plan.Rule) +
                            " applies: " + domain::describe(plan));
    Recorder& r = session.recorder;
    if (r.fleet != nullptr && session.currentKind) {
      r.fleet->kinds[static_cast<std::size_t>(*session.currentKind)].scenarioHits.fetch_add(
          1, std::memory_order_relaxed);
    }
  }
  return plan;
}

bool replyAck(Session& session, const Plan& plan, std::string_view ackType,
              std::string_view id) {
  if (plan.DisconnectAt == Disconnect::BeforeAck) {
    disconnect(session, plan);
    return false;
  }
  if (!ackType.empty() && plan.SendAck) {
    waitFor(session, plan.AckDelay);
    sendAck(session, ackType, id);
  }
  if (plan.DisconnectAt == Disconnect::AfterAck) {
    disconnect(session, plan);
    return false;
  }
  return true;
}

bool applyPlannedOutcome(const Plan& plan, Advice& advice) {
  if (!plan.SetsOutcome()) return false;
  if (plan.Result) advice.Result = *plan.Result;
  if (plan.ResponseCode) advice.Responsecode = *plan.ResponseCode;
  if (plan.Reduced) {
    Advice reduced = convertToError(advice);
    if (plan.Result) reduced.Result = *plan.Result;
    advice = std::move(reduced);
  }
  return true;
}

void replyAdvice(Session& session, const Plan& plan, const Advice& advice,
                 bool printAdvice) {
  waitFor(session, plan.AdviceDelay);
  int count = plan.Advice == domain::AdviceCount::None    ? 0
              : plan.Advice == domain::AdviceCount::Twice ? 2
                                                          : 1;
  for (int i = 0; i < count; ++i) sendAdvice(session, advice, printAdvice);
  if (plan.DisconnectAt == Disconnect::AfterAdvice) disconnect(session, plan);
}

}  // namespace tavrin
