// What the gateway does with each terminal's messages: AUTH opens the PAY
// cycle, each PAYADV closes one payment and starts the next; the replies
// are matched to the payment in flight and timed against its PAY.
#include "loop.h"

#include <algorithm>
#include <string>

#include "clock.h"

namespace loadgw {

// Returns whether the caller may go on to the next message; false goes with `closing` set. Text
// that is not a JSON object is counted and skipped, and the connection stays open.
bool Loop::onMessage(uint32_t slot, std::string_view m, int64_t at) {
  Conn& c = conns_[slot];
  ++stats_.messagesIn;
  Fields f;
  if (!readFields(m, f)) {
    ++stats_.badJson;
    return true;
  }
  if (!c.authenticated) {
    if (f.type != "AUTH") {
      ++stats_.notAuthFirst;
      closeReason_ = CloseReason::kProtocol;
      c.closing = true;
      return false;
    }
    onAuth(slot, f);
    // onAuth may have marked the connection for closing, through a failed write or a wanted drop.
    return !c.closing;
  }
  // AUTH is not in the table, so a second one counts among the other messages.
  static constexpr struct {
    std::string_view type;
    void (Loop::*handle)(uint32_t, const Fields&, int64_t);
  } kHandlers[] = {
      {"PAYACK", &Loop::onPayAck},
      {"PAYADV", &Loop::onPayAdvice},
      {"STTL", &Loop::onSettlement},
  };
  for (const auto& h : kHandlers) {
    if (f.type == h.type) {
      (this->*h.handle)(slot, f, at);
      return true;
    }
  }
  ++stats_.otherMessages;
  return true;
}

void Loop::onAuth(uint32_t slot, const Fields& f) {
  Conn& c = conns_[slot];
  c.authenticated = true;
  ++stats_.auths;
  stats_.tids.emplace(f.tid);
  if (o_.authReply) queue(c, R"({"type":"AUTH","result":"OK"})");
  if (o_.unknownTypes > 0 &&
      shared_.unknownTypesSent.fetch_add(1, std::memory_order_relaxed) < o_.unknownTypes) {
    ++stats_.faults.unknownTypes;
    queue(c, R"({"type":"HELLO","id":"hello"})");
  }
  shared_.auths.fetch_add(1, std::memory_order_relaxed);
  const long up = shared_.authenticated.fetch_add(1, std::memory_order_relaxed) + 1;
  if (phase_ == kRamp) stats_.lastRampAuth = nowNs();
  if (phase_ == kRamp && up == o_.connections) {
    shared_.allUpAt.store(nowNs());
    shared_.notify();
  }
  if (o_.dropAfterAuth) {
    // The answer goes out first, so that the terminal reads it (and, over
    // TLS, the session tickets sent ahead of it) before the connection
    // ends; the caller closes it.
    flush(slot);
    if (!c.closing) {
      ++stats_.dropped;
      closeReason_ = CloseReason::kDropped;
      c.closing = true;
    }
    return;
  }
  if (phase_ == kPaying) nextPay(slot, 0);
}

void Loop::onSettlement(uint32_t slot, const Fields& f, int64_t) {
  ++stats_.settlements;
  std::string ack = R"({"type":"STTLACK","id":")";
  ack.append(f.id).append(R"(","result":"OK"})");
  queue(conns_[slot], ack);
}

// The terminal's own pause is taken off the time: with a pause of 500 ms, an answer 503 ms after
// the PAY adds 3 ms. A negative result means it answered before its pause was over.
void Loop::onPayAck(uint32_t slot, const Fields& f, int64_t at) {
  Conn& c = conns_[slot];
  if (c.cur.active && f.id == c.cur.id) {
    if (c.cur.acked) {
      ++stats_.dupAck;
      return;
    }
    c.cur.acked = true;
    ++stats_.acks;
    const int64_t added = at - c.cur.sentAt - shared_.pauseNs;
    if (added < 0) ++stats_.earlyAck;
    stats_.ackAdded.add(added);
  } else if (!c.prev.id.empty() && f.id == c.prev.id) {
    if (c.prev.acked) {
      ++stats_.dupAck;
    } else {
      // After its advice, or after the reply timeout: late, not missing.
      c.prev.acked = true;
      ++stats_.lateAck;
      // The payment was counted as missing its PAYACK when it moved to `prev`, so that is taken
      // back.
      --stats_.missingAck;
    }
  } else {
    ++stats_.unexpectedAck;
  }
}

bool Loop::chance(double fraction) {
  return fraction > 0 && std::uniform_real_distribution<double>(0, 1)(random_) < fraction;
}

// The acknowledgement of advice `id`, as the faults make it: left out,
// refused, sent twice, delayed, followed by one of an unknown id. Returns
// whether it was left out.
bool Loop::acknowledge(uint32_t slot, std::string_view id) {
  Conn& c = conns_[slot];
  const bool withheld = chance(o_.unacked);
  if (withheld) {
    ++stats_.faults.acksWithheld;
    ++c.acksWithheld;
  } else {
    const bool refused = chance(o_.refused);
    std::string ack = R"({"type":"PAYADVACK","id":")";
    ack.append(id).append(refused ? R"(","result":"DECLINED"})" : R"(","result":"OK"})");
    const int copies = chance(o_.duplicateAcks) ? 2 : 1;
    if (copies == 2) ++stats_.faults.duplicateAcks;
    if (ackDelay_.kind == AckDelay::kNone) {
      for (int i = 0; i < copies; ++i) queue(c, ack);
      if (refused) stats_.faults.acksRefused += copies;
    } else {
      double ms = ackDelay_.a;
      if (ackDelay_.kind == AckDelay::kUniform) {
        ms = std::uniform_real_distribution<double>(ackDelay_.a, ackDelay_.b)(random_);
      } else if (ackDelay_.kind == AckDelay::kExponential) {
        ms = std::exponential_distribution<double>(1 / std::max(ackDelay_.a, 1e-6))(random_);
      }
      Stats::Faults& f = stats_.faults;
      f.delayMinMs = f.acksDelayed ? std::min(f.delayMinMs, ms) : ms;
      f.delayMaxMs = std::max(f.delayMaxMs, ms);
      ++f.acksDelayed;
      ++c.acksDelayed;
      std::string text;
      for (int i = 0; i < copies; ++i) text += ack;
      delayedAcks_.emplace(++nextAck_, DelayedAck{std::move(text), refused ? copies : 0});
      schedule({nowNs() + int64_t(ms * 1e6), slot, c.gen, Timer::kSendAck, nextAck_});
    }
  }
  if (chance(o_.unknownAcks)) {
    ++stats_.faults.unknownAcks;
    queue(c, R"({"type":"PAYADVACK","id":"unknown-)" + std::to_string(index_) + "-" +
                 std::to_string(++unknownAcks_) + R"(","result":"OK"})");
  }
  return withheld;
}

void Loop::onPayAdvice(uint32_t slot, const Fields& f, int64_t at) {
  Conn& c = conns_[slot];
  const bool unacknowledged = acknowledge(slot, f.id);
  if (c.cur.active && f.id == c.cur.id) c.cur.adviceUnacknowledged = unacknowledged;
  // After an advice and its acknowledgement, so that the terminal that ends
  // its session on it leaves nothing unacknowledged.
  if (o_.undecodable > 0 && !c.sentUndecodable &&
      shared_.undecodableSent.fetch_add(1, std::memory_order_relaxed) < o_.undecodable) {
    ++stats_.faults.undecodable;
    c.sentUndecodable = true;
    queue(c, R"({"type":"PAY","id":})");
  }
  if (c.cur.active && f.id == c.cur.id) {
    ++stats_.advs;
    ++stats_.results[std::string(f.result)];
    const int64_t added = at - c.cur.sentAt - 2 * shared_.pauseNs;
    if (added < 0) ++stats_.earlyAdv;
    stats_.advAdded.add(added);
    if (!c.cur.acked) {
      ++stats_.advBeforeAck;
      ++stats_.missingAck;
    }
    c.cur.advised = true;
    c.cur.active = false;
    c.prev = std::move(c.cur);
    c.cur = Payment();
    const int64_t windowEnd = shared_.windowEnd.load(std::memory_order_relaxed);
    if (!windowEnd || at <= windowEnd) {
      ++stats_.completedWhilePaying;
      if (at >= shared_.steadyFrom.load(std::memory_order_relaxed)) ++stats_.completedSteady;
    }
    stats_.lastCompletion = at;
    shared_.completed.fetch_add(1, std::memory_order_relaxed);
    settleOutstanding();
    nextPay(slot, 0);
  } else if (!c.prev.id.empty() && f.id == c.prev.id) {
    if (c.prev.advised) {
      ++stats_.dupAdv;
    } else {
      c.prev.advised = true;
      ++stats_.lateAdv;
      --stats_.missingAdv;
    }
  } else {
    ++stats_.unexpectedAdv;
  }
}

void Loop::settleOutstanding() {
  const long left = shared_.outstanding.fetch_sub(1, std::memory_order_relaxed) - 1;
  // While paying, the count may touch zero between two payments; only during the drain does zero
  // decide anything.
  if (left == 0 && shared_.phase.load(std::memory_order_relaxed) == kDraining) shared_.notify();
}

// Sends the terminal its next PAY, now or after the think time / rate slot;
// `delay` spreads the first PAYs of a phase.
void Loop::nextPay(uint32_t slot, int64_t delay) {
  Conn& c = conns_[slot];
  // A terminal has at most one payment in flight and one PAY waiting on a timer.
  if (phase_ != kPaying || c.payScheduled || c.cur.active) return;
  int64_t at = nowNs() + delay + shared_.thinkNs;
  // Each loop paces its own share: 4 threads at 1,000 PAYs a second give a step of 4 ms, 250 a
  // second per loop. Taking the later of slot and present time means that a loop that fell behind
  // does not catch up in a burst.
  if (o_.rate > 0) {
    const int64_t step = int64_t(double(kSecond) * o_.threads / o_.rate);
    at = std::max(nextSlot_, at);
    nextSlot_ = at + step;
  }
  // This path only queues the PAY, so the caller has to flush the connection afterwards.
  if (delay == 0 && shared_.thinkNs == 0 && o_.rate <= 0) {
    sendPay(slot);
    return;
  }
  c.payScheduled = true;
  schedule({at, slot, c.gen, Timer::kSendPay});
}

void Loop::sendPay(uint32_t slot) {
  Conn& c = conns_[slot];
  c.payScheduled = false;
  if (phase_ != kPaying || c.closing) return;
  if (o_.payments) {
    const long n = shared_.paysSent.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > o_.payments) return;
    if (n == o_.payments) shared_.notify();
  }
  const std::string before = c.prev.id;
  c.cur = Payment();
  // Never the id of an advice still waiting for its acknowledgement: the
  // terminal's second advice of it would take that one's place.
  if (!before.empty() && !c.prev.adviceUnacknowledged && chance(o_.repeat)) {
    ++stats_.faults.paysRepeated;
    c.cur.id = before;
  } else {
    c.cur.id = std::to_string(index_) + "-" + std::to_string(++sequence_);
  }
  c.cur.active = true;
  std::string pay = R"({"type":"PAY","id":")";
  pay.append(c.cur.id).append(R"(","amount":")").append(o_.amount).append("\"}");
  queue(c, pay);
  c.payUnwritten = true;
  ++stats_.paysSent;
  shared_.outstanding.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace loadgw
