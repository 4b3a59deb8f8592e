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

  Advice advice;
  advice.Id = initiation.Id;
  advice.Type = "PAYADV";
  advice.Result = "SUCCESS";
  advice.Tid = config.Tid;
  advice.Mid = config.Mid;
  advice.Pan = config.Card;
  advice.AuthCode = std::to_string(nextAuthCode());
  advice.Tip = initiation.Tip.empty() ? "0" : initiation.Tip;
  advice.Authdatetime = formatAuthDateTime(now);
  advice.Authaid = kAuthAid;
  advice.Entrytype = kEntryType;
  advice.Rrc = generateRandomRrcCode();
  advice.Transactiontype = "PURCHASE";
  advice.Amount = calculateTotalAmount(initiation.Amount, initiation.Tip);
  advice.Batch = config.Batch;
  advice.Responsecode = kResponseApproved;

  applyFailAmount(advice, config.FailAmount, initiation.Amount);
  advice.Ips = cardScheme(config.Card);
  // A payment lets the canceled switch win over the error amount.
  applyErrorAmount(advice, config.PosErrorAmount, initiation.Amount);
  if (arguments.Canceled) advice = convertToCanceled(advice);

  sendAdvice(advice, /*printAdvice=*/true);
}

}  // namespace tavrin
