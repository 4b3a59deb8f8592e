// The RESEND request, answered with a fresh advice and no acknowledgement,
// and the IRIS result, answered with IRISACK.
#include <string>
#include <string_view>

#include "advice.h"
#include "handlers.h"
#include "iris/records.h"
#include "reply.h"
#include "session.h"
#include "support/console.h"
#include "support/log.h"

namespace tavrin {
namespace {

// A resent advice carries this time whatever the clock says.
constexpr std::string_view kResendAuthDateTime = "20240212193252";

}  // namespace

void handleResendAdvice(Initiation initiation, domain::Config config,
                        Argument arguments) {
  domain::Plan plan = planFor(domain::RequestType::Resend, initiation.Amount, config);
  // A resend has no acknowledgement: only the disconnect points before
  // the advice apply.
  if (!replyAck(plan, {}, initiation.Id)) return;
  Advice advice =
      purchaseAdvice(initiation, config, "RESENDADV", kResendAuthDateTime);
  if (!applyPlannedOutcome(plan, advice)) {
    // The trigger amounts play no part here; the switches do, the last one
    // applied deciding the result.
    if (arguments.Failed) advice = convertToFailed(advice);
    if (arguments.Error) advice = convertToError(advice);
    if (arguments.Canceled) advice = convertToCanceled(advice);
  }
  replyAdvice(plan, advice, /*printAdvice=*/false);
}

void handleIrisResult(iris::IrisResult initiation, domain::Config,
                      Argument) {
  iris::IrisResultAck ack{"IRISACK", initiation.Id, "RECEIVED"};
  std::string json = iris::encode(ack);
  console::printLine("Sending IRISACK message");
  // The gateway must hold this acknowledgement; without it the session
  // cannot go on.
  Status sent = sendMessage(json);
  if (!sent) log::fatal(sent.error().message);
  console::printLine("Sent IRISACK message");
}

}  // namespace tavrin
