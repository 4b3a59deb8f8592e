// The PAY request: PAYACK, then a simulated purchase advice, or with the
// iris switch the IRIS initiation instead of the advice.
#include <ctime>
#include <string>

#include "advice.h"
#include "handlers.h"
#include "iris/initiation.h"
#include "reply.h"

namespace tavrin {

void handlePayInitiation(Initiation initiation, domain::Config config,
                         Argument arguments) {
  if (arguments.Iris) {
    // The IRIS result arrives later as its own message; this payment takes
    // no authorisation code, and the behaviour scenarios leave it alone.
    sendAck("PAYACK", initiation.Id);
    iris::PayWithIris(initiation, config);
    return;
  }

  domain::Plan plan = planFor(domain::RequestType::Pay, initiation.Amount, config);
  if (!replyAck(plan, "PAYACK", initiation.Id)) return;
  std::time_t now = std::time(nullptr);

  Advice advice =
      purchaseAdvice(initiation, config, "PAYADV", formatAuthDateTime(now));
  // A full PAYADV always carries a tip.
  if (advice.Tip.empty()) advice.Tip.push_back('0');
  if (!applyPlannedOutcome(plan, advice)) {
    applyFailAmount(advice, config.FailAmount, initiation.Amount);
    // A payment lets the canceled switch win over the error amount.
    applyErrorAmount(advice, config.PosErrorAmount, initiation.Amount);
    if (arguments.Canceled) advice = convertToCanceled(advice);
  }
  replyAdvice(plan, advice, /*printAdvice=*/true);
}

}  // namespace tavrin
