// loadgw's figures as people read them (plain lines on standard output)
// and as bench/fleet_bench.py reads them (one JSON object in a file).
#pragma once

#include <string>

#include "options.h"
#include "stats.h"

namespace loadgw {

// The summed Stats of a run with the rates and times the coordinator
// worked out from them.
struct Report {
  const Options& o;
  const Stats& s;
  bool tls;
  int port;
  double rampSeconds = 0, handshakeRate = 0, authRate = 0;
  long upAtStart = 0;
  double window = 0, paymentRate = 0, messageRate = 0;
  double cpu = 0, cpuPerPayment = 0;
  double rampCpu = 0;  // from start to all up: accepts, handshakes, AUTHs
  double terminalsCpu = 0;
  long peakKb = 0;
  bool allUp = false;
};

void printReport(const Report& r);
void writeJson(const Report& r, const std::string& path);

}  // namespace loadgw
