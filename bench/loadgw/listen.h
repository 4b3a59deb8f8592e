// The listening sockets: one per event loop on the same loopback port
// (SO_REUSEPORT), so that the kernel spreads the terminals over the loops.
#pragma once

namespace loadgw {

// A non-blocking listener on 127.0.0.1:`port` (0: any free port).
int listenOn(int port);
// The port `fd` is bound to.
int boundPort(int fd);

}  // namespace loadgw
