// The handlers of the gateway's requests. Each is called by the session
// with the freshly decoded request and answers only through sendMessage;
// the configuration and the switches come with the session. A returned
// error ends the session (the caller logs it).
#pragma once

#include "argument.h"
#include "domain/config.h"
#include "iris/records.h"
#include "session.h"
#include "transaction.h"

namespace tavrin {

Status handlePayInitiation(Session& session, Initiation initiation);
Status handleRefundInitiation(Session& session, RefundInitiation initiation);
Status handleVoidInitiation(Session& session, VoidInitiation initiation);
Status handleResendAdvice(Session& session, Initiation initiation);
Status handleIrisResult(Session& session, iris::IrisResult initiation);

}  // namespace tavrin
