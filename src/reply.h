// Carries out the plan that the behaviour scenarios give a request: delays
// before the acknowledgement and the advice, messages left out or sent
// twice, the rule's outcome on the advice, and the point at which the
// session is ended. With no rule applying, every step is the usual one.
#pragma once

#include <string_view>

#include "domain/config.h"
#include "domain/scenario.h"
#include "session.h"
#include "transaction.h"

namespace tavrin {

// The plan of a request of `type` under the configured rules. Prints
// "Scenario N applies: <effects>" when a rule applies.
domain::Plan planFor(Session& session, RequestKind type, std::string_view amount);

// The acknowledgement's step: waits the plan's ack delay, then sends the
// acknowledgement `ackType` echoing `id` unless the plan leaves it out. An
// empty `ackType` stands for a request that has no acknowledgement.
// Returns false when the plan ends the session here (before or after the
// acknowledgement): the handler then sends nothing more.
Task<bool> replyAck(Session& session, const domain::Plan& plan, std::string_view ackType,
                    std::string_view id);

// Whether the plan sets the advice's outcome; if so, sets it: the rule's
// result and response code on the full advice, then the reduction to id,
// type and result ("ERROR" unless the rule names a result).
bool applyPlannedOutcome(const domain::Plan& plan, Advice& advice);

// The advice's step: waits the plan's advice delay, sends the advice none,
// one or two times (see sendAdvice), and ends the session afterwards when
// the plan says so.
Task<> replyAdvice(Session& session, const domain::Plan& plan, const Advice& advice,
                   bool printAdvice);

}  // namespace tavrin
