// The coordinating main thread: sets up the listeners and the event loops,
// moves every loop through the phases ramp -> paying -> draining -> done
// (on the terminal count, the clock, a signal or the self-test's terminals
// ending), and turns the loops' summed figures into the report. It waits in
// poll with the deadline of its next decision, never by polling.
#pragma once

#include "options.h"

namespace loadgw {

// One whole run; returns the exit status.
int run(Options o);

}  // namespace loadgw
