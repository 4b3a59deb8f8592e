// Judging the gateway from one terminal's side: how long it took to answer
// each exchange the terminal opened (AUTH, STTL and every advice), and
// every answer that breaks an exchange (an advice never acknowledged, a
// refusal, an acknowledgement nobody asked for, a request repeated, ...).
// The judge only observes: it is fed the messages a session received and
// wrote with their times, and tells what it found to a GatewayVerdicts.
// It keeps the exchanges in flight in a small table per connection and the
// last request ids of the terminal's run, and allocates only when one of
// them is first used. No timer: an advice's time-out is seen whenever the
// terminal next receives or writes a message, and at the session's end.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "framing.h"

namespace tavrin {

// The exchanges a terminal opens, each answered by the gateway.
enum class Exchange : std::size_t { Auth, Sttl, PayAdvice, RefundAdvice, VoidAdvice, ResendAdvice };
inline constexpr std::size_t kExchanges = 6;

struct ExchangeType {
  std::string_view sent;   // the terminal's message type, and the exchange's name
  std::string_view reply;  // the gateway's answer
  bool advice;             // judged for acknowledgements within the time-out
};
inline constexpr std::array<ExchangeType, kExchanges> kExchangeTypes = {{
    {"AUTH", "AUTH", false},
    {"STTL", "STTLACK", false},
    {"PAYADV", "PAYADVACK", true},
    {"REFUNDADV", "REFUNDADVACK", true},
    {"VOIDADV", "VOIDADVACK", true},
    {"RESENDADV", "RESENDADVACK", true},
}};

// The gateway's reply-time histograms: one per exchange, then its recovery
// time (a withheld advice to the RESEND asking for it).
inline constexpr std::size_t kGatewayHistograms = kExchanges + 1;
inline constexpr std::size_t kRecoveryHistogram = kExchanges;
inline constexpr std::array<std::string_view, kGatewayHistograms> kGatewayHistogramNames = {
    "AUTH", "STTL", "PAYADV", "REFUNDADV", "VOIDADV", "RESENDADV", "recovery"};

enum class GatewayCheck : std::size_t {
  Unacknowledged,
  LateAck,
  Refused,
  UnexpectedAck,
  DuplicateAck,
  RepeatedRequest,
  Resend,
  Undecodable,
  UnknownType,
  ClosedWithPending,
};
inline constexpr std::size_t kGatewayChecks = 10;
inline constexpr std::array<std::string_view, kGatewayChecks> kGatewayCheckNames = {
    "unacknowledged", "lateAck",  "refused",     "unexpectedAck", "duplicateAck",
    "repeatedRequest", "resend", "undecodable", "unknownType",   "closedWithPending"};

// One answer that broke an exchange. Its views are valid during the call
// that reports it only.
struct GatewayFinding {
  GatewayCheck check = GatewayCheck::Unacknowledged;
  std::string_view id;       // the message's or the advice's id; may be empty
  std::string_view message;  // the text that showed it; empty when none did
  std::int64_t at = 0;       // when, in ns since the system clock's epoch
  // The check's own time: a late acknowledgement's reply time, an
  // unacknowledged advice's age, the time since a repeated request's
  // first, since the advice a RESEND asks for.
  std::optional<std::int64_t> nanos;
  std::string_view result;  // Refused: the reply's result
};

// Where a judge's figures go; called on the session's thread.
class GatewayVerdicts {
 public:
  virtual ~GatewayVerdicts() = default;
  // A reply time (or, for kRecoveryHistogram, a recovery time).
  virtual void replied(std::size_t histogram, std::int64_t nanos) = 0;
  virtual void found(const GatewayFinding& finding) = 0;
  // Advices waiting for their acknowledgement: more (+) or fewer (-).
  virtual void pendingChanged(std::int64_t delta) = 0;
  // Advices still waiting when the terminal's side ended the session,
  // younger than the time-out: not judged.
  virtual void notJudged(std::uint64_t advices) = 0;
};

class GatewayJudge {
 public:
  // Exchanges in flight one connection keeps; one more gives the oldest up.
  static constexpr std::size_t kInFlight = 16;
  // Request ids one terminal remembers over its run, for repeats and RESENDs.
  static constexpr std::size_t kRememberedIds = 64;
  // The most of an id an entry keeps for its examples; longer ids are told
  // apart by a hash of the whole.
  static constexpr std::size_t kIdBytes = 40;

  explicit GatewayJudge(std::chrono::nanoseconds ackTimeout = std::chrono::seconds(30))
      : ackTimeout_(ackTimeout.count()) {}

  void setAckTimeout(std::chrono::nanoseconds timeout) { ackTimeout_ = timeout.count(); }

  // The terminal wrote the message `text` (of `fields`); its last byte went
  // to the kernel at `at`.
  void sent(std::string_view text, const MessageFields& fields, std::int64_t at,
            GatewayVerdicts& out);
  // A scenario withheld the advice of request `id` at `at`.
  void withheld(std::string_view id, std::int64_t at);
  // The terminal received `text` (of `fields`; `decoded` false when it is
  // not JSON, `known` false when the dispatch table has no route for its
  // type), its last byte at `at`.
  void received(std::string_view text, const MessageFields& fields, bool decoded, bool known,
                std::int64_t at, GatewayVerdicts& out);
  // The session ended at `at`: by the gateway (it closed or reset the
  // connection, or sent what ended the session) or by the terminal's side
  // (a stop, the duration, a scenario). Forgets the connection's exchanges.
  void ended(bool byGateway, std::int64_t at, GatewayVerdicts& out);

  // An exchange in flight, for a program that shows them.
  struct InFlight {
    std::string_view id;
    Exchange exchange;
    std::int64_t sent;  // ns since the system clock's epoch
    bool overdue;       // already past the time-out
  };
  // Those of the current connection, oldest first (views valid until the
  // next call).
  std::vector<InFlight> inFlight() const;
  // The last reply time of each exchange, in ns; 0 before any.
  const std::array<std::int64_t, kExchanges>& lastReply() const { return lastReply_; }

 private:
  enum class State : std::uint8_t { Waiting, Overdue, Answered };
  struct Entry {
    std::uint64_t key;
    std::int64_t sent;
    char id[kIdBytes];
    std::uint8_t idLength;
    Exchange exchange;
    State state;
    std::uint8_t copies;  // acknowledgements still awaited (an advice sent twice)
  };
  struct Remembered {
    std::uint64_t key;
    std::int64_t request = 0;  // when the request first arrived; 0: none seen
    std::int64_t advice = 0;   // when its advice last went out or was withheld
    bool withheld = false;
  };

  void sweep(std::int64_t at, GatewayVerdicts& out);
  void overdue(Entry& e, std::int64_t at, GatewayVerdicts& out);
  Entry* find(std::uint64_t key, std::string_view id, Exchange exchange);
  void open(std::uint64_t key, std::string_view id, Exchange exchange, std::int64_t at,
            GatewayVerdicts& out);
  void acknowledged(std::size_t exchange, std::string_view text, const MessageFields& fields,
                    std::int64_t at, GatewayVerdicts& out);
  Remembered* recall(std::uint64_t key);
  Remembered& remember(std::uint64_t key);

  std::int64_t ackTimeout_;
  bool authSent_ = false;  // on this connection
  bool authAnswered_ = false;
  std::int64_t authAt_ = 0;
  std::vector<Entry> entries_;  // oldest first
  std::vector<Remembered> ids_;  // a ring once full
  std::size_t nextId_ = 0;
  std::array<std::int64_t, kExchanges> lastReply_{};
};

}  // namespace tavrin
