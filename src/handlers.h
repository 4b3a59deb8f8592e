// The handlers of the gateway's requests. Each is called by the session
// with the freshly decoded request, a copy of the configuration and the
// switches, and answers only through sendMessage.
#pragma once

#include "domain/config.h"
#include "iris/records.h"
#include "switches.h"
#include "transaction.h"

namespace tavrin {

void handlePayInitiation(Initiation initiation, domain::Config config,
                         Argument arguments);
void handleRefundInitiation(RefundInitiation initiation, domain::Config config,
                            Argument arguments);
void handleVoidInitiation(VoidInitiation initiation, domain::Config config,
                          Argument arguments);
void handleResendAdvice(Initiation initiation, domain::Config config,
                        Argument arguments);
void handleIrisResult(iris::IrisResult initiation, domain::Config config,
                      Argument arguments);

}  // namespace tavrin
