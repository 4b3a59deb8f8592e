/*
 * Collects latency samples, folds one loop's Stats into another and judges whether the replies
 * were sound. Nothing here locks, so a Stats must not be merged while its loop is still writing to
 * it. A field added to Stats also needs its line in Stats::merge(), or the report shows only the
 * receiving side's value.
 */
#include "stats.h"

#include <algorithm>

namespace loadgw {

void AddedLatency::add(int64_t ns) {
  // Must come before the cast: -1 as uint64_t would be about 1.8e19 and become the maximum. It
  // also keeps early replies from lowering the mean.
  if (ns < 0) ns = 0;
  histogram.add(uint64_t(ns));
  sumNs += double(ns);
}

// Histogram and sum must be merged together, because the mean divides one's sum by the other's
// count.
void AddedLatency::merge(const AddedLatency& other) {
  histogram.merge(other.histogram.snapshot());
  sumNs += other.sumNs;
}

void Stats::merge(const Stats& o) {
  accepted += o.accepted;
  const Faults& f = o.faults;
  if (f.acksDelayed) {
    // A minimum of 0 may only mean that nothing was delayed yet. If this side has no delays and
    // the other's minimum is 12 ms, the result is 12, not min(0, 12) = 0.
    faults.delayMinMs = faults.acksDelayed ? std::min(faults.delayMinMs, f.delayMinMs) : f.delayMinMs;
    faults.delayMaxMs = std::max(faults.delayMaxMs, f.delayMaxMs);
  }
  // Must follow the block above, which needs this side's count from before the addition.
  faults.acksDelayed += f.acksDelayed;
  faults.acksDelayedUnsent += f.acksDelayedUnsent;
  faults.acksWithheld += f.acksWithheld;
  faults.acksRefused += f.acksRefused;
  faults.paysRepeated += f.paysRepeated;
  faults.unknownAcks += f.unknownAcks;
  faults.duplicateAcks += f.duplicateAcks;
  faults.undecodable += f.undecodable;
  faults.unknownTypes += f.unknownTypes;
  faults.closedWithPending += f.closedWithPending;
  acceptErrors += o.acceptErrors;
  handshakes += o.handshakes;
  handshakeFailures += o.handshakeFailures;
  // Appended loop after loop, so the times are not in order across loops.
  handshakeTimes.insert(handshakeTimes.end(), o.handshakeTimes.begin(), o.handshakeTimes.end());
  // 0 means no connection was accepted and must not win as the earliest: 0 and 500 give 500, then
  // 300 gives 300.
  if (o.firstAccept && (!firstAccept || o.firstAccept < firstAccept)) firstAccept = o.firstAccept;
  lastRampAuth = std::max(lastRampAuth, o.lastRampAuth);
  auths += o.auths;
  notAuthFirst += o.notAuthFirst;
  badFraming += o.badFraming;
  badJson += o.badJson;
  otherMessages += o.otherMessages;
  settlements += o.settlements;
  paysSent += o.paysSent;
  acks += o.acks;
  advs += o.advs;
  completedWhilePaying += o.completedWhilePaying;
  completedSteady += o.completedSteady;
  lastCompletion = std::max(lastCompletion, o.lastCompletion);
  missingAck += o.missingAck;
  missingAdv += o.missingAdv;
  dupAck += o.dupAck;
  dupAdv += o.dupAdv;
  lateAck += o.lateAck;
  lateAdv += o.lateAdv;
  unexpectedAck += o.unexpectedAck;
  unexpectedAdv += o.unexpectedAdv;
  advBeforeAck += o.advBeforeAck;
  earlyAck += o.earlyAck;
  earlyAdv += o.earlyAdv;
  closedByTerminal += o.closedByTerminal;
  closeNoAck += o.closeNoAck;
  closeNoAdv += o.closeNoAdv;
  dropped += o.dropped;
  dropNoAck += o.dropNoAck;
  dropNoAdv += o.dropNoAdv;
  messagesIn += o.messagesIn;
  messagesOut += o.messagesOut;
  bytesIn += o.bytesIn;
  bytesOut += o.bytesOut;
  for (const auto& [k, v] : o.results) results[k] += v;
  // A set union: a tid seen by two loops counts once.
  tids.insert(o.tids.begin(), o.tids.end());
  ackAdded.merge(o.ackAdded);
  advAdded.merge(o.advAdded);
}

// Leaves out early replies and PAYs cut off by the gateway's own drops. With all these counters at
// 0 it is true, even if no PAY was sent.
bool repliesSound(const Stats& s) {
  return s.missingAck == 0 && s.missingAdv == 0 && s.dupAck == 0 && s.dupAdv == 0 &&
         s.unexpectedAck == 0 && s.unexpectedAdv == 0 && s.lateAck == 0 && s.lateAdv == 0 &&
         s.closeNoAck == 0 && s.closeNoAdv == 0 && s.advBeforeAck == 0;
}

}  // namespace loadgw
