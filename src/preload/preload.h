// Preloaded transactions: the back office's list, the operator's choice and
// the deferred request that starts the chosen one. Start-up calls `List`
// after the operator has said yes at the start-up prompt and before it
// connects to the gateway.
#pragma once

#include <string>

#include "domain/config.h"

namespace tavrin::preload {

// Fetches and prints the list, lets the operator choose, and starts the
// deferred initiation of the chosen transaction on a background task.
// Returns after an abort, an empty list or starting the task; every failure
// ends the process.
void List(domain::Config config);

// Body of the background task: waits 5 seconds, asks the back office to
// initiate `transactionId` and prints "Response " and the reply body in one
// write. Any failure ends the whole process with status 1.
void initiateTransaction(std::string apiUrl, std::string token,
                         std::string transactionId);

}  // namespace tavrin::preload
