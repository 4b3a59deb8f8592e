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
Task<> waitFor(Session& session, std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await pause(session, delay);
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
  Plan plan = domain::decide(type, amount, rules, [&session] { return drawUnitInterval(session); });
  if (plan.Rule != 0) {
    session.trace.printLine("Scenario " + std::to_string(plan.Rule) +
                            " applies: " + domain::describe(plan));
    if (session.observer != nullptr && session.currentKind) {
      session.observer->scenarioApplied(*session.currentKind, static_cast<std::size_t>(plan.Rule));
    }
  }
  return plan;
}

Task<bool> replyAck(Session& session, const Plan& plan, std::string_view ackType,
                    std::string_view id) {
  if (plan.DisconnectAt == Disconnect::BeforeAck) {
    disconnect(session, plan);
    co_return false;
  }
  if (!ackType.empty() && plan.SendAck) {
    co_await waitFor(session, plan.AckDelay);
    co_await sendAck(session, ackType, id);
  }
  if (plan.DisconnectAt == Disconnect::AfterAck) {
    disconnect(session, plan);
    co_return false;
  }
  co_return true;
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

Task<> replyAdvice(Session& session, const Plan& plan, const Advice& advice,
                   bool printAdvice) {
  co_await waitFor(session, plan.AdviceDelay);
  int count = plan.Advice == domain::AdviceCount::None    ? 0
              : plan.Advice == domain::AdviceCount::Twice ? 2
                                                          : 1;
  for (int i = 0; i < count; ++i) co_await sendAdvice(session, advice, printAdvice);
  if (plan.DisconnectAt == Disconnect::AfterAdvice) disconnect(session, plan);
}

}  // namespace tavrin
