// What the gateway process may use and has used: the open-file limit that
// bounds its connections, its CPU time and its peak memory.
#pragma once

#include <sys/resource.h>

namespace loadgw {

// Raises the open-file limit to what `connections` need (the hard limit too
// when allowed). Returns the soft limit in force.
rlim_t raiseFileLimit(long connections);

// User and system CPU seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
double cpuSeconds(int who);

// A "kB" figure of /proc/self/status, such as VmHWM; 0 when absent.
long statusKb(const char* key);

}  // namespace loadgw
