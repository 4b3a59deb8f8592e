// Preloaded transactions: the back office's list, the operator's choice and
// the deferred request that starts the chosen one. Start-up calls `List`
// after the operator has said yes at the start-up prompt and before it
// connects to the gateway.
#pragma once

#include <string>

#include "domain/config.h"
#include "support/result.h"

namespace tavrin::preload {

// What the background task does when its request fails: the program's
// driver decides (the task cannot return its failure to anyone).
using TaskFailure = void (*)(const Error& error);

// Fetches and prints the list, lets the operator choose, and starts the
// deferred initiation of the chosen transaction on a background task.
// Returns after an abort, an empty list or starting the task; returns the
// failure of a request, of reading the choice or of a missing apiUrl.
Status List(const domain::Config& config, TaskFailure onTaskFailure);

// Body of the background task: waits 5 seconds, asks the back office to
// initiate `transactionId` and prints "Response " and the reply body in one
// write; calls `onFailure` when the request fails.
void initiateTransaction(std::string apiUrl, std::string token,
                         std::string transactionId, TaskFailure onFailure);

}  // namespace tavrin::preload
