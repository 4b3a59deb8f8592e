// One event loop of the gateway: its own listener, the connections it
// accepted, and the PAY cycle it drives on each of them. Every loop runs in
// a thread of its own with its own Stats; it learns of phase changes from
// Shared when woken, and waits only in epoll_pwait2 with the deadline of
// its next timer, never by polling.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conn.h"
#include "fields.h"
#include "options.h"
#include "shared.h"
#include "stats.h"

namespace loadgw {

enum class CloseReason { kTerminal, kProtocol, kDropped, kEnd };

struct Timer {
  int64_t at;
  uint32_t slot, gen;
  enum Kind : uint8_t { kSendPay, kTick, kResumeAccept, kSendAck } kind;
  uint64_t ack = 0;  // kSendAck: the delayed acknowledgement's key
  bool operator>(const Timer& o) const { return at > o.at; }
};

class Loop {
 public:
  Loop(Shared& shared, int index, int listener);
  ~Loop();

  // Makes the loop look at the phase again (from any thread).
  void wake();
  const Stats& stats() const { return stats_; }
  // Runs until the phase is kDone and every connection is closed.
  void run();

 private:
  // epoll data: a connection's slot with its generation, so that events of
  // a closed connection's reused slot are told apart.
  static constexpr uint32_t kListenSlot = 0xffffffff;
  static constexpr uint32_t kWakeSlot = 0xfffffffe;
  static uint64_t tag(uint32_t slot, const Conn& c) { return uint64_t(c.gen) << 32 | slot; }
  void watch(int fd, uint64_t data, uint32_t events);
  void schedule(Timer t) { timers_.push(t); }

  // Connections (loop.cpp)
  void acceptAll();
  uint32_t allocate();
  void handshake(uint32_t slot);
  void interest(uint32_t slot);
  void onEvent(uint32_t slot, uint32_t events);
  void readAll(uint32_t slot);
  void terminalClosed(Conn& c);
  void flush(uint32_t slot);
  void queue(Conn& c, std::string_view text);
  void closeConn(uint32_t slot, CloseReason why);

  // Messages and the PAY cycle (exchange.cpp)
  bool onMessage(uint32_t slot, std::string_view m, int64_t at);
  void onAuth(uint32_t slot, const Fields& f);
  void onSettlement(uint32_t slot, const Fields& f, int64_t);
  void onPayAck(uint32_t slot, const Fields& f, int64_t at);
  void onPayAdvice(uint32_t slot, const Fields& f, int64_t at);
  void settleOutstanding();
  bool acknowledge(uint32_t slot, std::string_view id);
  bool chance(double fraction);
  void nextPay(uint32_t slot, int64_t delay);
  void sendPay(uint32_t slot);

  // Timers and phases (loop.cpp)
  void runTimers();
  void tick(int64_t now);
  void onWake();

  Shared& shared_;
  const Options& o_;
  const int index_;
  const int listener_;
  int epoll_ = -1, wake_ = -1;
  int phase_ = kRamp;
  bool done_ = false, acceptPaused_ = false;
  CloseReason closeReason_ = CloseReason::kTerminal;
  std::deque<Conn> conns_;
  std::vector<uint32_t> free_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  std::array<char, 65536> buffer_{};
  std::mt19937_64 random_;
  Stats stats_;
  uint64_t sequence_ = 0;
  int64_t nextSlot_ = 0;
  double dropCarry_ = 0;
  AckDelay ackDelay_;
  struct DelayedAck {
    std::string text;
    int refused;  // of its messages
  };
  std::unordered_map<uint64_t, DelayedAck> delayedAcks_;  // by key
  uint64_t nextAck_ = 0;
  uint64_t unknownAcks_ = 0;
};

}  // namespace loadgw
