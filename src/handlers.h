// The handlers of the gateway's requests. Each is called by the session
// with the freshly decoded request and answers only through sendMessage;
// each is a coroutine that waits where the terminal waits;
// the configuration and the switches come with the session. A returned
// error ends the session (the caller logs it).
#pragma once

#include "argument.h"
#include "domain/config.h"
#include "iris/records.h"
#include "session.h"
#include "transaction.h"

namespace tavrin {

Task<Status> handlePayInitiation(Session& session, Initiation initiation);
Task<Status> handleRefundInitiation(Session& session, RefundInitiation initiation);
Task<Status> handleVoidInitiation(Session& session, VoidInitiation initiation);
Task<Status> handleResendAdvice(Session& session, Initiation initiation);
Task<Status> handleIrisResult(Session& session, iris::IrisResult initiation);

}  // namespace tavrin
