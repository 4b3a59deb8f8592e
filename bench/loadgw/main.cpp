// loadgw: a load-generating stand-in gateway for measuring tavrin-fleet (and
// tavrin) under load.
//
// Listens on 127.0.0.1, plain TCP or TLS, accepts tens of thousands of
// terminal connections and expects AUTH first on each. It then keeps every
// authenticated terminal busy with PAY requests, at most one outstanding per
// terminal, answers each PAYADV with PAYADVACK and sends the next PAY
// (after an optional think time), for a given duration or number of
// payments. A terminal answers a PAY with PAYACK and then PAYADV, each after
// a mandated 100 ms pause; what is measured is the latency it adds beyond
// them (PAYACK read >= 100 ms and PAYADV read >= 200 ms after the PAY was
// written), as p50/p90/p99/max, together with payments per second, the
// connections and TLS handshakes per second of the ramp, and whether every
// PAY got exactly one PAYACK and one PAYADV with its id. It can drop a random
// share of the connections every minute (a soak), counting the requests the
// drop leaves without replies apart from those a terminal failed to answer,
// or drop every connection as soon as its AUTH is answered, so that
// reconnecting terminals churn through connections (and TLS resumptions).
//
// --self-test starts loadterm (beside this program) against this gateway:
// minimal terminals that answer at once, so that the gateway's own ceiling
// on this machine is measured. Figures go to standard output as plain lines
// and, with --json FILE, as one JSON object. Run with --help for options.
//
// Design: one epoll event loop per thread (--threads, default 1), each with
// its own SO_REUSEPORT listener, and a coordinating main thread that moves
// all loops through the phases ramp -> paying -> draining -> done. Waiting
// is always in epoll_pwait2 / poll with a deadline: no busy polling.
// Messages are cut with the program's own framer and latencies kept in its
// own histogram, in nanoseconds.
#include "coordinator.h"
#include "options.h"

int main(int argc, char** argv) {
  return loadgw::run(loadgw::parseOptions(argc, argv));
}
