// The RESEND request, answered with a fresh advice and no acknowledgement,
// and the IRIS result, answered with IRISACK.
#include <string>
#include <string_view>

#include "advice.h"
#include "handlers.h"
#include "iris/records.h"
#include "reply.h"
#include "session.h"

namespace tavrin {
namespace {

// A resent advice carries this time whatever the clock says.
constexpr std::string_view kResendAuthDateTime = "20240212193252";

}  // namespace

Task<Status> handleResendAdvice(Session& session, Initiation initiation) {
  const Argument& arguments = session.arguments;
  domain::Plan plan = planFor(session, RequestKind::Resend, initiation.Amount);
  // A resend has no acknowledgement: only the disconnect points before
  // the advice apply.
  if (!co_await replyAck(session, plan, {}, initiation.Id)) co_return Status{};
  const std::int64_t authCode = nextAuthCode(session);
  Advice advice = purchaseAdvice(initiation, session.config, "RESENDADV",
                                 kResendAuthDateTime, authCode, generateRandomRrcCode(session));
  if (!applyPlannedOutcome(plan, advice)) {
    // The trigger amounts play no part here; the switches do, the last one
    // applied deciding the result.
    if (arguments.Failed) advice = convertToFailed(advice);
    if (arguments.Error) advice = convertToError(advice);
    if (arguments.Canceled) advice = convertToCanceled(advice);
  }
  co_await replyAdvice(session, plan, advice, /*printAdvice=*/false);
  co_return Status{};
}

Task<Status> handleIrisResult(Session& session, iris::IrisResult initiation) {
  iris::IrisResultAck ack{"IRISACK", initiation.Id, "RECEIVED"};
  std::string json = encode(ack);
  session.trace.printLine("Sending IRISACK message");
  // The gateway must hold this acknowledgement; without it the session
  // cannot go on.
  Status sent = co_await sendMessage(session, json, ReplyKind::Ack);
  if (!sent) co_return sent;
  session.trace.printLine("Sent IRISACK message");
  co_return Status{};
}

}  // namespace tavrin
