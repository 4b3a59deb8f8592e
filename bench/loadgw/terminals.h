// The self-test's terminals: loadterm in a child process against this
// gateway, so that the gateway's own ceiling on this machine is measured.
#pragma once

#include <sys/types.h>

#include "options.h"

namespace loadgw {

// Starts loadterm (beside this program unless --loadterm names it) against
// `port`; returns its process id. The terminals start with no signal
// blocked: the gateway blocks its own only to read them from a signalfd.
pid_t startTerminals(const Options& o, int port);

}  // namespace loadgw
