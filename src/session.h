// The terminal's side of the gateway session: the opening messages, the
// read loop with its dispatch, and sendMessage, through which every
// outgoing message goes.
#pragma once

#include <string>
#include <string_view>

#include "domain/config.h"
#include "support/result.h"
#include "switches.h"

namespace tavrin {

class GatewayConnection;

// Appends `message` to the session writer, pauses 100 ms, then flushes.
// A failed append is logged and returned without flushing; a failed flush
// is logged and returned. Once a write has failed, every later call fails
// with the same error. Only for use on the session's task.
Status sendMessage(std::string_view message);

// Ends the session once the running handler returns: the session logs
// `reason`, closes the connection (TLS: with its closing message) and
// returns as when the gateway closes the stream. Only for the session's
// task.
void endSession(std::string reason);

// Runs the session on `conn` until the gateway closes the stream, a read
// fails or a handler ends the session. Fatal errors end the process.
void listen(GatewayConnection& conn, domain::Config config, Argument arguments);

}  // namespace tavrin
