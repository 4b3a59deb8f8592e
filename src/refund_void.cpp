// The REFUND and VOID requests: an acknowledgement, then an advice that
// repeats the request's amount and retrieval reference code.
#include <ctime>
#include <string>
#include <string_view>

#include "advice.h"
#include "handlers.h"
#include "reply.h"

namespace tavrin {
namespace {

// What tells the two requests apart in handleReversal. The views do not own their text, so they
// must refer to strings that last, as the literals below do.
struct ReversalKind {
  RequestKind type;
  std::string_view ackType;
  std::string_view adviceType;
  std::string_view transactionType;
};

constexpr ReversalKind kRefund{RequestKind::Refund, "REFUNDACK", "REFUNDADV", "REFUND"};
// The advice of a void names its transaction type CANCEL, not VOID.
constexpr ReversalKind kVoid{RequestKind::Void, "VOIDACK", "VOIDADV", "CANCEL"};

Task<> handleReversal(Session& session, const ReversalKind& kind,
                      const RefundInitiation& initiation) {
  const domain::Config& config = session.config;
  domain::Plan plan = planFor(session, kind.type, initiation.Amount);
  if (!co_await replyAck(session, plan, kind.ackType, initiation.Id)) co_return;
  const std::time_t now = session.io.calendarTime();

  Advice advice = approvedAdvice(initiation.Id, kind.adviceType, config, nextAuthCode(session),
                                 formatAuthDateTime(now));
  advice.Rrc = initiation.Rrc;
  advice.Transactiontype = kind.transactionType;
  advice.Amount = initiation.Amount;
  if (!applyPlannedOutcome(plan, advice)) {
    applyFailAmount(advice, config.FailAmount, initiation.Amount);
    // Unlike a payment, the error amount is applied last and so wins over
    // the canceled switch.
    if (session.arguments.Canceled) advice = convertToCanceled(advice);
    applyErrorAmount(advice, config.PosErrorAmount, initiation.Amount);
  }
  co_await replyAdvice(session, plan, advice, /*printAdvice=*/false);
}

}  // namespace

Task<Status> handleRefundInitiation(Session& session, RefundInitiation initiation) {
  co_await handleReversal(session, kRefund, initiation);
  // Send failures do not come back from here, so the status is a success either way.
  co_return Status{};
}

Task<Status> handleVoidInitiation(Session& session, VoidInitiation initiation) {
  co_await handleReversal(session, kVoid, initiation);
  co_return Status{};
}

}  // namespace tavrin
