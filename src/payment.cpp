// The PAY request: PAYACK, then a simulated purchase advice, or with the
// iris switch the IRIS initiation instead of the advice.
#include <ctime>
#include <string>

#include "advice.h"
#include "handlers.h"
#include "iris/initiation.h"

namespace tavrin {

void handlePayInitiation(Initiation initiation, domain::Config config,
                         Argument arguments) {
  sendAck("PAYACK", initiation.Id);
  std::time_t now = std::time(nullptr);

  if (arguments.Iris) {
    // The IRIS result arrives later as its own message; this payment takes
    // no authorisation code.
    iris::PayWithIris(initiation, config);
    return;
  }

  Advice advice =
      purchaseAdvice(initiation, config, "PAYADV", formatAuthDateTime(now));
  // A full PAYADV always carries a tip.
  if (advice.Tip.empty()) advice.Tip.push_back('0');
  applyFailAmount(advice, config.FailAmount, initiation.Amount);
  // A payment lets the canceled switch win over the error amount.
  applyErrorAmount(advice, config.PosErrorAmount, initiation.Amount);
  if (arguments.Canceled) advice = convertToCanceled(advice);

  sendAdvice(advice, /*printAdvice=*/true);
}

}  // namespace tavrin
