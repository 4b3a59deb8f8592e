/*
 * Pairs the messages a terminal wrote with the answers that come back, and reports reply times and
 * whatever breaks the pairing. sent() opens an entry in entries_, and received() counts it down
 * through acknowledged(); AUTH is paired without an id, on fields of its own. A second table,
 * ids_, outlives ended() and serves to spot repeated requests and to time a RESEND. Each advice
 * entry raises the pending count once when opened and lowers it once, when answered, evicted or
 * cleared by ended().
 */
#include "gateway_checks.h"

#include <algorithm>
#include <cstring>

namespace tavrin {
namespace {

// FNV-1a over the whole id: what tells ids apart beyond kIdBytes.
std::uint64_t keyOf(std::string_view id) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char c : id) {
    // The cast keeps a byte above 127 from being sign-extended, which would flip the upper bits of
    // the hash where char is signed.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// The index found serves both as a row of kExchangeTypes and, cast, as an Exchange, so the table
// and the enum must keep the same order.
std::optional<std::size_t> exchangeSent(std::string_view type) {
  for (std::size_t i = 0; i < kExchanges; ++i) {
    if (kExchangeTypes[i].sent == type) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> exchangeAnswered(std::string_view type) {
  for (std::size_t i = 0; i < kExchanges; ++i) {
    if (kExchangeTypes[i].reply == type) return i;
  }
  return std::nullopt;
}

bool isAdvice(Exchange e) { return kExchangeTypes[static_cast<std::size_t>(e)].advice; }

bool isRepeatable(std::string_view type) {
  return type == "PAY" || type == "REFUND" || type == "VOID";
}

void report(GatewayVerdicts& out, GatewayCheck check, std::string_view id,
            std::string_view message, std::int64_t at,
            std::optional<std::int64_t> nanos = std::nullopt, std::string_view result = {}) {
  out.found(GatewayFinding{check, id, message, at, nanos, result});
}

}  // namespace

// Leaving Waiting is what limits this finding to one per entry. The pending count stays as it is,
// because the acknowledgement may still come.
void GatewayJudge::overdue(Entry& e, std::int64_t at, GatewayVerdicts& out) {
  e.state = State::Overdue;
  report(out, GatewayCheck::Unacknowledged, std::string_view(e.id, e.idLength), {}, at,
         at - e.sent);
}

void GatewayJudge::sweep(std::int64_t at, GatewayVerdicts& out) {
  for (Entry& e : entries_) {
    // The limit itself is still in time: with a time-out of 30 s, an advice aged exactly 30 s
    // passes and one a nanosecond older is overdue.
    if (e.state == State::Waiting && isAdvice(e.exchange) && at - e.sent > ackTimeout_) {
      overdue(e, at, out);
    }
  }
}

// The hash covers the whole id while the entry keeps 40 bytes of it, so both are compared. The
// pointer returned holds only until entries_ next changes.
GatewayJudge::Entry* GatewayJudge::find(std::uint64_t key, std::string_view id,
                                        Exchange exchange) {
  const std::string_view kept = id.substr(0, kIdBytes);
  for (Entry& e : entries_) {
    if (e.key == key && e.exchange == exchange && std::string_view(e.id, e.idLength) == kept) {
      return &e;
    }
  }
  return nullptr;
}

void GatewayJudge::open(std::uint64_t key, std::string_view id, Exchange exchange,
                        std::int64_t at, GatewayVerdicts& out) {
  if (Entry* e = find(key, id, exchange); e != nullptr && e->state != State::Answered) {
    // The same message again (a scenario sends an advice twice): one more
    // acknowledgement is due, timed from the first.
    if (e->copies < 255) ++e->copies;
    return;
  } else if (e != nullptr) {
    // Answered before: this one is a new exchange of the same id.
    entries_.erase(entries_.begin() + (e - entries_.data()));
  }
  if (entries_.capacity() == 0) entries_.reserve(kInFlight);
  if (entries_.size() == kInFlight) {
    // Room for the new one: the oldest answered entry goes first, then the
    // oldest that is already overdue, then the oldest, given up.
    auto victim = std::find_if(entries_.begin(), entries_.end(),
                               [](const Entry& e) { return e.state == State::Answered; });
    if (victim == entries_.end()) {
      victim = std::find_if(entries_.begin(), entries_.end(),
                            [](const Entry& e) { return e.state == State::Overdue; });
    }
    if (victim == entries_.end()) victim = entries_.begin();
    // An answered advice has already left the pending count and an STTL never joined it, so
    // neither lowers it here. A Waiting advice is reported even before its time-out, as its entry
    // is about to go.
    if (isAdvice(victim->exchange) && victim->state != State::Answered) {
      if (victim->state == State::Waiting) overdue(*victim, at, out);
      out.pendingChanged(-1);
    }
    entries_.erase(victim);
  }
  Entry e{};
  e.key = key;
  e.sent = at;
  e.idLength = static_cast<std::uint8_t>(std::min(id.size(), kIdBytes));
  std::memcpy(e.id, id.data(), e.idLength);
  e.exchange = exchange;
  e.state = State::Waiting;
  e.copies = 1;
  entries_.push_back(e);
  if (isAdvice(exchange)) out.pendingChanged(1);
}

GatewayJudge::Remembered* GatewayJudge::recall(std::uint64_t key) {
  for (Remembered& r : ids_) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// Once 64 ids are held, the 65th overwrites slot 0, the 66th slot 1, and after slot 63 comes slot
// 0 again. Age counts from when an id was added; using it again does not renew it.
GatewayJudge::Remembered& GatewayJudge::remember(std::uint64_t key) {
  if (Remembered* r = recall(key)) return *r;
  if (ids_.capacity() == 0) ids_.reserve(kRememberedIds);
  if (ids_.size() < kRememberedIds) return ids_.emplace_back(Remembered{key});
  Remembered& oldest = ids_[nextId_];
  nextId_ = (nextId_ + 1) % kRememberedIds;
  oldest = Remembered{key};
  return oldest;
}

void GatewayJudge::sent(std::string_view, const MessageFields& fields, std::int64_t at,
                        GatewayVerdicts& out) {
  sweep(at, out);
  const std::optional<std::size_t> exchange = exchangeSent(fields.type);
  if (!exchange) return;
  if (*exchange == static_cast<std::size_t>(Exchange::Auth)) {
    authSent_ = true;
    authAnswered_ = false;
    authAt_ = at;
    return;
  }
  const std::uint64_t key = keyOf(fields.id);
  open(key, fields.id, static_cast<Exchange>(*exchange), at, out);
  if (kExchangeTypes[*exchange].advice) {
    Remembered& r = remember(key);
    r.advice = at;
    // The advice has now really gone out, so a later RESEND for it no longer counts as a recovery.
    r.withheld = false;
  }
}

// Opens no entry, since nothing was written that could be acknowledged; only the time is kept, for
// the RESEND expected to follow.
void GatewayJudge::withheld(std::string_view id, std::int64_t at) {
  Remembered& r = remember(keyOf(id));
  r.advice = at;
  r.withheld = true;
}

void GatewayJudge::acknowledged(std::size_t exchange, std::string_view text,
                                const MessageFields& fields, std::int64_t at,
                                GatewayVerdicts& out) {
  if (exchange == static_cast<std::size_t>(Exchange::Auth)) {
    if (authSent_ && !authAnswered_) {
      authAnswered_ = true;
      lastReply_[exchange] = at - authAt_;
      out.replied(exchange, at - authAt_);
    } else {
      report(out, authAnswered_ ? GatewayCheck::DuplicateAck : GatewayCheck::UnexpectedAck,
             fields.id, text, at);
    }
    return;
  }
  Entry* e = find(keyOf(fields.id), fields.id, static_cast<Exchange>(exchange));
  if (e == nullptr) {
    report(out, GatewayCheck::UnexpectedAck, fields.id, text, at);
    return;
  }
  // Answered entries stay in the table for this test. Once one is evicted, a further
  // acknowledgement of it is reported as UnexpectedAck instead.
  if (e->state == State::Answered) {
    report(out, GatewayCheck::DuplicateAck, fields.id, text, at);
    return;
  }
  const std::int64_t took = at - e->sent;
  lastReply_[exchange] = took;
  out.replied(exchange, took);
  // Sent at 0 s and acknowledged at 31 s with a 30 s time-out, an advice gives two findings,
  // Unacknowledged and then LateAck, or LateAck alone if a sweep had already marked it.
  if (isAdvice(e->exchange) && took > ackTimeout_) {
    // Found late by this acknowledgement if no look at the table did first.
    if (e->state == State::Waiting) overdue(*e, at, out);
    report(out, GatewayCheck::LateAck, fields.id, text, at, took);
  }
  // An advice sent twice has two copies: the first acknowledgement leaves one and the entry stays
  // open, the second closes it and lowers the pending count by one.
  if (--e->copies == 0) {
    e->state = State::Answered;
    if (isAdvice(e->exchange)) out.pendingChanged(-1);
  }
}

void GatewayJudge::received(std::string_view text, const MessageFields& fields, bool decoded,
                            bool known, std::int64_t at, GatewayVerdicts& out) {
  if (!decoded) {
    sweep(at, out);
    report(out, GatewayCheck::Undecodable, {}, text, at);
    return;
  }
  const std::optional<std::size_t> answered = exchangeAnswered(fields.type);
  // The acknowledgement first: one arriving past the time-out is late,
  // found by itself rather than by the sweep.
  if (answered) {
    // A refusal is still an answer, so the exchange is also timed and closed below. A reply
    // without a result is not taken as refused.
    if (fields.hasResult && fields.result != "OK") {
      report(out, GatewayCheck::Refused, fields.id, text, at, std::nullopt, fields.result);
    }
    acknowledged(*answered, text, fields, at, out);
  }
  sweep(at, out);
  if (answered) return;
  if (!known) {
    report(out, GatewayCheck::UnknownType, fields.id, text, at);
    return;
  }
  if (isRepeatable(fields.type)) {
    const std::uint64_t key = keyOf(fields.id);
    // The id may be known only through its advice, in which case request is 0 and this is its
    // first arrival. The first time is kept, so each repeat is measured from it.
    if (Remembered* r = recall(key); r != nullptr && r->request != 0) {
      report(out, GatewayCheck::RepeatedRequest, fields.id, text, at, at - r->request);
    } else {
      remember(key).request = at;
    }
  } else if (fields.type == "RESEND") {
    // Looks up without adding, so a RESEND for an unknown id pushes no remembered one out; it is
    // then reported without a time.
    const Remembered* r = recall(keyOf(fields.id));
    std::optional<std::int64_t> since;
    if (r != nullptr && r->advice != 0) since = at - r->advice;
    report(out, GatewayCheck::Resend, fields.id, text, at, since);
    if (since && r->withheld) out.replied(kRecoveryHistogram, *since);
  }
}

void GatewayJudge::ended(bool byGateway, std::int64_t at, GatewayVerdicts& out) {
  bool closedReported = false;
  std::uint64_t left = 0;
  std::int64_t waiting = 0;
  for (Entry& e : entries_) {
    if (!isAdvice(e.exchange) || e.state == State::Answered) continue;
    ++waiting;
    // One finding stands for the whole close and names the oldest pending advice, as entries_ is
    // in order of opening.
    if (byGateway && !closedReported) {
      report(out, GatewayCheck::ClosedWithPending, std::string_view(e.id, e.idLength), {}, at);
      closedReported = true;
    }
    if (e.state == State::Overdue) continue;
    // When the gateway closed, no acknowledgement can follow, so even an advice 1 s old is
    // overdue. When the terminal's side ended it, that advice is only counted as not judged.
    if (byGateway || at - e.sent > ackTimeout_) {
      overdue(e, at, out);
    } else {
      ++left;
    }
  }
  if (waiting != 0) out.pendingChanged(-waiting);
  if (left != 0) out.notJudged(left);
  entries_.clear();
  authSent_ = false;
  authAnswered_ = false;
}

std::vector<GatewayJudge::InFlight> GatewayJudge::inFlight() const {
  std::vector<InFlight> out;
  for (const Entry& e : entries_) {
    if (e.state == State::Answered) continue;
    out.push_back({std::string_view(e.id, e.idLength), e.exchange, e.sent,
                   e.state == State::Overdue});
  }
  // AUTH has no entry in the table, so it is added here, with an empty id and never as overdue.
  if (authSent_ && !authAnswered_) {
    out.insert(out.begin(), InFlight{{}, Exchange::Auth, authAt_, false});
  }
  return out;
}

}  // namespace tavrin
