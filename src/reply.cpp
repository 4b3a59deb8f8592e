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
  // Without a delay there is neither a flush nor a suspension.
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

// "Scenario 2", or "Scenario next 3" for a rule queued for the next request.
std::string ruleName(const Plan& plan) {
  return std::string(plan.Queued ? "Scenario next " : "Scenario ") + std::to_string(plan.Rule);
}

void disconnect(Session& session, const Plan& plan) {
  endSession(session, ruleName(plan) + " closed the connection " +
             std::string(placeName(plan.DisconnectAt)));
}

}  // namespace

Plan planFor(Session& session, RequestKind type, std::string_view amount) {
  const domain::Draw draw = [&session] { return drawUnitInterval(session); };
  Plan plan;
  if (session.control != nullptr) {
    // A rule queued for the next request comes before the configured ones.
    if (auto next = session.control->takeNext(type, amount)) {
      plan = domain::decide(type, amount, {next->second}, draw);
      plan.Rule = static_cast<int>(next->first);
      plan.Queued = true;
      session.trace.printLine(ruleName(plan) + " applies: " + domain::describe(plan));
      return plan;
    }
    const std::shared_ptr<const std::vector<domain::Scenario>> rules = session.control->rules();
    if (!rules->empty()) plan = domain::decide(type, amount, *rules, draw);
  } else if (!session.config.Scenarios.empty()) {
    plan = domain::decide(type, amount, session.config.Scenarios, draw);
  }
  if (plan.Rule != 0) {
    session.trace.printLine(ruleName(plan) + " applies: " + domain::describe(plan));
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
  // An acknowledgement left out also skips its delay.
  if (!ackType.empty() && plan.SendAck) {
    co_await waitFor(session, plan.AckDelay);
    co_await sendAck(session, ackType, id);
  }
  // Checked even when no acknowledgement was sent.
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
    // The conversion sets its own result, so the rule's result has to be put back afterwards.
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
  if (count == 0 && session.observer != nullptr) {
    session.observer->adviceWithheld(advice.Id, stampOrNow(0));
  }
  for (int i = 0; i < count; ++i) co_await sendAdvice(session, advice, printAdvice);
  if (plan.DisconnectAt == Disconnect::AfterAdvice) disconnect(session, plan);
}

}  // namespace tavrin
