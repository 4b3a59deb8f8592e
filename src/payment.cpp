// The PAY request: PAYACK, then a simulated purchase advice, or with the
// iris switch the IRIS initiation instead of the advice.
#include <ctime>
#include <string>

#include "advice.h"
#include "handlers.h"
#include "iris/initiation.h"
#include "reply.h"

namespace tavrin {

Task<Status> handlePayInitiation(Session& session, Initiation initiation) {
  const domain::Config& config = session.config;
  if (session.arguments.Iris) {
    // The IRIS result arrives later as its own message; this payment takes
    // no authorisation code, and the behaviour scenarios leave it alone.
    co_await sendAck(session, "PAYACK", initiation.Id);
    // The back office may take seconds to answer: the call runs where it
    // holds up no other terminal.
    Status paid;
    BlockingAwaiter call{session.io, {[&] {
                           paid = iris::PayWithIris(session.trace, initiation, session.config);
                         }}};
    co_await call;
    co_return paid;
  }

  domain::Plan plan = planFor(session, RequestKind::Pay, initiation.Amount);
  if (!co_await replyAck(session, plan, "PAYACK", initiation.Id)) co_return Status{};
  const std::time_t now = session.io.calendarTime();
  const std::int64_t authCode = nextAuthCode(session);

  Advice advice = purchaseAdvice(initiation, config, "PAYADV", formatAuthDateTime(now),
                                 authCode, generateRandomRrcCode(session));
  // A full PAYADV always carries a tip.
  if (advice.Tip.empty()) advice.Tip.push_back('0');
  if (!applyPlannedOutcome(plan, advice)) {
    applyFailAmount(advice, config.FailAmount, initiation.Amount);
    // A payment lets the canceled switch win over the error amount.
    applyErrorAmount(advice, config.PosErrorAmount, initiation.Amount);
    if (session.arguments.Canceled) advice = convertToCanceled(advice);
  }
  co_await replyAdvice(session, plan, advice, /*printAdvice=*/true);
  co_return Status{};
}

}  // namespace tavrin
