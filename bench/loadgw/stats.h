// What an event loop counts and measures while it runs, summed over the
// loops at the end for the report. Each loop has its own, so that counting
// costs no synchronisation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/histogram.h"

namespace loadgw {

// The latency terminals added to one kind of reply beyond their mandated
// pauses, in the program's own histogram (whole microseconds), with the
// exact sum beside it for the mean.
struct AddedLatency {
  tavrin::LatencyHistogram histogram;
  double sumNs = 0;

  // A reply that came before its pause counts as none added.
  void add(int64_t ns);
  void merge(const AddedLatency& other);
};

struct Stats {
  long accepted = 0, acceptErrors = 0;
  long handshakes = 0, handshakeFailures = 0;
  std::vector<int64_t> handshakeTimes;
  int64_t firstAccept = 0, lastRampAuth = 0;
  long auths = 0, notAuthFirst = 0, badFraming = 0, badJson = 0, otherMessages = 0;
  long settlements = 0;
  long paysSent = 0, acks = 0, advs = 0;
  long completedWhilePaying = 0;  // advices read before the draining began
  long completedSteady = 0;       // ... of them, from one payment cycle after the start on
  int64_t lastCompletion = 0;
  long missingAck = 0, missingAdv = 0;  // reply timeout, or still missing at the end
  long dupAck = 0, dupAdv = 0, lateAck = 0, lateAdv = 0;
  long unexpectedAck = 0, unexpectedAdv = 0;
  long advBeforeAck = 0, earlyAck = 0, earlyAdv = 0;
  long closedByTerminal = 0, closeNoAck = 0, closeNoAdv = 0;
  long dropped = 0, dropNoAck = 0, dropNoAdv = 0;
  long messagesIn = 0, messagesOut = 0;
  uint64_t bytesIn = 0, bytesOut = 0;
  std::map<std::string, long> results;
  std::unordered_set<std::string> tids;
  AddedLatency ackAdded, advAdded;
  // What the faults did (options.h).
  struct Faults {
    long acksDelayed = 0, acksDelayedUnsent = 0;  // unsent: the connection closed first
    double delayMinMs = 0, delayMaxMs = 0;        // of the delays drawn
    long acksWithheld = 0, paysRepeated = 0;
    long acksRefused = 0;  // messages sent with result DECLINED (a copy sent twice counts twice)
    long unknownAcks = 0, duplicateAcks = 0, undecodable = 0, unknownTypes = 0;
    long closedWithPending = 0;  // connections the gateway closed with advices unacknowledged
  } faults;

  void merge(const Stats& o);
};

// Whether every PAY got exactly one PAYACK and one PAYADV with its id.
bool repliesSound(const Stats& s);

}  // namespace loadgw
