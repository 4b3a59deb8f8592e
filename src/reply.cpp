#include "reply.h"

#include <string>
#include <thread>

#include "advice.h"
#include "session.h"
#include "support/console.h"

namespace tavrin {
namespace {

using domain::Disconnect;
using domain::Plan;

// Delays are pauses like the one before every send: asleep, not polling,
// with what is printed so far shown first.
void waitFor(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  console::flush();
  std::this_thread::sleep_for(delay);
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

void disconnect(const Plan& plan) {
  endSession("Scenario " + std::to_string(plan.Rule) + " closed the connection " +
             std::string(placeName(plan.DisconnectAt)));
}

}  // namespace

Plan planFor(domain::RequestType type, std::string_view amount,
             const domain::Config& config) {
  if (config.Scenarios.empty()) return Plan{};
  Plan plan = domain::decide(type, amount, config.Scenarios, drawUnitInterval);
  if (plan.Rule != 0) {
    console::printLine("Scenario " + std::to_string(plan.Rule) +
                       " applies: " + domain::describe(plan));
  }
  return plan;
}

bool replyAck(const Plan& plan, std::string_view ackType, std::string_view id) {
  if (plan.DisconnectAt == Disconnect::BeforeAck) {
    disconnect(plan);
    return false;
  }
  if (!ackType.empty() && plan.SendAck) {
    waitFor(plan.AckDelay);
    sendAck(ackType, id);
  }
  if (plan.DisconnectAt == Disconnect::AfterAck) {
    disconnect(plan);
    return false;
  }
  return true;
}

bool applyPlannedOutcome(const Plan& plan, Advice& advice) {
  if (!plan.SetsOutcome) return false;
  if (plan.Result) advice.Result = *plan.Result;
  if (plan.ResponseCode) advice.Responsecode = *plan.ResponseCode;
  if (plan.Reduced) {
    Advice reduced = convertToError(advice);
    if (plan.Result) reduced.Result = *plan.Result;
    advice = std::move(reduced);
  }
  return true;
}

void replyAdvice(const Plan& plan, const Advice& advice, bool printAdvice) {
  waitFor(plan.AdviceDelay);
  int count = plan.Advice == domain::AdviceCount::None    ? 0
              : plan.Advice == domain::AdviceCount::Twice ? 2
                                                          : 1;
  for (int i = 0; i < count; ++i) sendAdvice(advice, printAdvice);
  if (plan.DisconnectAt == Disconnect::AfterAdvice) disconnect(plan);
}

}  // namespace tavrin
