// Windows has no event loop of the fleet's: a thread per terminal.
#include "fleet/engine.h"

namespace tavrin::fleet {

std::unique_ptr<Engine> systemEngine(FleetRun& fleet) { return threadEngine(fleet); }

}  // namespace tavrin::fleet
