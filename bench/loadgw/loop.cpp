/*
 * Moves bytes between the sockets and the message handlers, and fires the timers that pace PAYs,
 * delay acknowledgements and find missing replies. run() waits in epoll, then hands each event to
 * acceptAll, onWake or onEvent; readAll cuts what arrives into messages for onMessage, and answers
 * gather in a connection's `out` until flush writes them. Handlers don't close a connection
 * themselves: they set `closing` and the loop-wide closeReason_, and their caller calls closeConn
 * before turning to another connection. Slots are reused, so events and timers carry the
 * generation of the connection they were meant for.
 */
#include "loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "fatal.h"
#include "receive.h"
#include "tls.h"

namespace loadgw {
namespace {

// PAYs due this close together go out in one wake-up: at 5,000 paced PAYs
// a second that saves most of the loop's wake-ups.
constexpr int64_t kSendSlack = 1'000'000;

}  // namespace

Loop::Loop(Shared& shared, int index, int listener)
    : shared_(shared), o_(shared.options), index_(index), listener_(listener),
      random_(std::random_device{}()), ackDelay_(parseAckDelay(shared.options.ackDelay)) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_ < 0 || wake_ < 0) fail("epoll");
  watch(listener_, uint64_t(kListenSlot), EPOLLIN);
  watch(wake_, uint64_t(kWakeSlot), EPOLLIN);
}

Loop::~Loop() {
  close(epoll_);
  close(wake_);
}

// Adds one to the eventfd's counter, which makes it readable. Wakes that come before the loop has
// read it merge into one, so onWake must look at the phase and not count wakes.
void Loop::wake() {
  const uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
}

void Loop::run() {
  // The tick schedules its own successor, so the loop wakes at least about once a second even with
  // no traffic.
  schedule({nowNs() + kSecond, 0, 0, Timer::kTick});
  phase_ = shared_.phase.load();
  std::array<epoll_event, 512> events;
  while (!done_) {
    timespec wait{}, *waitFor = nullptr;
    if (!timers_.empty()) {
      const int64_t left = std::max<int64_t>(0, timers_.top().at - nowNs());
      // 1,500,000,000 ns left becomes {1 s, 500,000,000 ns}. A deadline already past was raised to
      // 0 above, so epoll still collects events but doesn't sleep.
      wait = {time_t(left / kSecond), long(left % kSecond)};
      waitFor = &wait;
    }
    const int n = epoll_pwait2(epoll_, events.data(), int(events.size()), waitFor, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_pwait2");
    }
    for (int i = 0; i < n; ++i) {
      // Undoes tag(): slot in the low half, generation in the high half. 0x0000000300000005 is
      // slot 5, generation 3. An event whose connection was closed earlier in this same batch no
      // longer matches the generation and is ignored.
      const uint32_t slot = uint32_t(events[i].data.u64);
      const uint32_t gen = uint32_t(events[i].data.u64 >> 32);
      if (slot == kListenSlot) acceptAll();
      else if (slot == kWakeSlot) onWake();
      else if (slot < conns_.size() && conns_[slot].gen == gen) onEvent(slot, events[i].events);
      if (done_) break;
    }
    if (!done_) runTimers();
  }
}

// Level-triggered, as EPOLLET is not set: whatever a handler leaves unread or unaccepted is
// reported again by the next wait.
void Loop::watch(int fd, uint64_t data, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = data;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) fail("epoll_ctl");
}

void Loop::acceptAll() {
  // The limit gives timers and open connections their turn during a rush of terminals; epoll
  // reports the listener again for the rest.
  for (int burst = 0; burst < 256; ++burst) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
      ++stats_.acceptErrors;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (!acceptPaused_) {
          if (stats_.acceptErrors == 1)
            std::fprintf(stderr, "loadgw: accept: %s: accepts wait 100 ms each time "
                         "(counted as accept errors)\n", std::strerror(errno));
          // Out of descriptors or memory, the waiting connection stays in the backlog and the
          // listener stays readable, so the loop would spin. An empty event mask silences it until
          // the kResumeAccept timer, 100 ms later, restores EPOLLIN.
          epoll_event ev{};
          ev.data.u64 = kListenSlot;
          epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
          acceptPaused_ = true;
          schedule({nowNs() + kSecond / 10, 0, 0, Timer::kResumeAccept});
        }
      }
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    const uint32_t slot = allocate();
    // The reference stays good while other connections are added, because a deque growing at its
    // end does not move its elements.
    Conn& c = conns_[slot];
    c.fd = fd;
    c.state = Conn::kOpen;
    if (shared_.tls) {
      c.ssl = newServerSession(shared_.tls, c);
      c.state = Conn::kHandshake;
    }
    ++stats_.accepted;
    if (!stats_.firstAccept) stats_.firstAccept = nowNs();
    shared_.open.fetch_add(1, std::memory_order_relaxed);
    // Must come before the handshake: interest() modifies the registration, which fails for a
    // descriptor epoll doesn't know yet.
    watch(fd, tag(slot, c), EPOLLIN);
    if (c.ssl) handshake(slot);
  }
}

// Takes the slot freed last, or adds one. A reused slot keeps the raised generation closeConn gave
// it.
uint32_t Loop::allocate() {
  if (!free_.empty()) {
    const uint32_t slot = free_.back();
    free_.pop_back();
    return slot;
  }
  conns_.emplace_back();
  return uint32_t(conns_.size() - 1);
}

// Called again on each event until the handshake completes or fails. A failure closes the
// connection right here, which leaves the slot kFree, so onEvent checks the state before it reads.
void Loop::handshake(uint32_t slot) {
  Conn& c = conns_[slot];
  const int r = SSL_do_handshake(c.ssl);
  if (r == 1) {
    c.state = Conn::kOpen;
    ++stats_.handshakes;
    stats_.handshakeTimes.push_back(nowNs());
    return;
  }
  const int e = SSL_get_error(c.ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
    interest(slot);
    return;
  }
  // OpenSSL's error queue belongs to the thread, so an entry left here could make SSL_get_error
  // misjudge another connection of this loop.
  ERR_clear_error();
  ++stats_.handshakeFailures;
  c.closing = true;
  closeConn(slot, CloseReason::kProtocol);
}

// Asks for EPOLLOUT only while there is something to write or TLS waits for it; an idle socket is
// nearly always writable and would wake the loop without end.
void Loop::interest(uint32_t slot) {
  Conn& c = conns_[slot];
  const bool want = !c.out.empty() || c.sslWantsWrite;
  if (want == c.writeArmed) return;
  epoll_event ev{};
  ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
  ev.data.u64 = tag(slot, c);
  epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  c.writeArmed = want;
}

void Loop::onEvent(uint32_t slot, uint32_t events) {
  Conn& c = conns_[slot];
  if (c.state == Conn::kHandshake) {
    handshake(slot);
    if (c.state != Conn::kOpen) return;
  }
  // Errors and hang-ups go to the read as well, which then reports the end of the connection. A
  // TLS read that had to wait for writability is retried here too.
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP) || (c.ssl && c.sslWantsWrite)) readAll(slot);
  // All answers to what was just read leave in one go. A connection already marked closing skips
  // this, and flush may itself mark it, so the closing check comes last.
  if (c.state == Conn::kOpen && !c.closing) flush(slot);
  if (c.state == Conn::kOpen && c.closing) closeConn(slot, closeReason_);
}

void Loop::readAll(uint32_t slot) {
  Conn& c = conns_[slot];
  for (;;) {
    ssize_t r;
    if (c.ssl) {
      c.sslWantsWrite = false;
      const int got = SSL_read(c.ssl, buffer_.data(), int(buffer_.size()));
      if (got <= 0) {
        const int e = SSL_get_error(c.ssl, got);
        if (e == SSL_ERROR_WANT_READ) return;
        if (e == SSL_ERROR_WANT_WRITE) {
          c.sslWantsWrite = true;
          interest(slot);
          return;
        }
        ERR_clear_error();
        terminalClosed(c);
        return;
      }
      r = got;
    } else {
      r = receive(c, buffer_.data(), buffer_.size());
      if (r == 0) {
        terminalClosed(c);
        return;
      }
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        terminalClosed(c);
        return;
      }
    }
    // Every message cut from this read is given the same arrival time.
    const int64_t at = c.arrival;
    stats_.bytesIn += uint64_t(r);
    std::string_view bytes(buffer_.data(), size_t(r));
    std::string_view message;
    for (;;) {
      const bench::MessageStream::Next next = c.in.next(bytes, message);
      if (next == bench::MessageStream::kMore) break;
      if (next == bench::MessageStream::kBroken) {
        ++stats_.badFraming;
        closeReason_ = CloseReason::kProtocol;
        c.closing = true;
        break;
      }
      // A message that closes the connection leaves the rest unread.
      if (!onMessage(slot, message, at)) break;
    }
    if (c.closing) return;
    // A short read means a plain socket was empty. TLS has to go on until SSL_ERROR_WANT_READ,
    // since OpenSSL may hold bytes already taken from the socket, which epoll can't report.
    if (!c.ssl && size_t(r) < buffer_.size()) return;
  }
}

void Loop::terminalClosed(Conn& c) {
  ++stats_.closedByTerminal;
  closeReason_ = CloseReason::kTerminal;
  c.closing = true;
}

// Writes what is queued. A PAY among it is timed from just before the
// write: on loopback the terminal has it when the write returns, and the
// terminal, woken by it, often preempts this loop right there.
void Loop::flush(uint32_t slot) {
  Conn& c = conns_[slot];
  const int64_t before = nowNs();
  while (!c.out.empty()) {
    ssize_t r;
    if (c.ssl) {
      const int put = SSL_write(c.ssl, c.out.data(), int(c.out.size()));
      if (put <= 0) {
        const int e = SSL_get_error(c.ssl, put);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
        ERR_clear_error();
        terminalClosed(c);
        return;
      }
      r = put;
    } else {
      r = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        terminalClosed(c);
        return;
      }
    }
    stats_.bytesOut += uint64_t(r);
    c.out.erase(0, size_t(r));
  }
  if (c.out.empty()) {
    if (c.payUnwritten) {
      // Set only once the whole buffer is out, so a PAY that needed several flushes is timed from
      // the start of the last one. Until then payUnwritten keeps tick() from judging its timeout.
      c.cur.sentAt = before;
      c.payUnwritten = false;
    }
    // Gives a large buffer's memory back, as clearing a string keeps its capacity.
    if (c.out.capacity() > 4096) std::string().swap(c.out);
  }
  interest(slot);
}

// Only appends; nothing is sent until the caller, or onEvent after it, calls flush.
void Loop::queue(Conn& c, std::string_view text) {
  c.out.append(text);
  ++stats_.messagesOut;
}

// Settles the accounts of the payment in flight, ends the socket as `why` asks, and frees the
// slot. An acked payment lacks only its PAYADV: a drop then counts under dropNoAdv, the end of the
// run under missingAdv.
void Loop::closeConn(uint32_t slot, CloseReason why) {
  Conn& c = conns_[slot];
  if (c.cur.active) {
    const bool acked = c.cur.acked;
    switch (why) {
      case CloseReason::kDropped:
        ++(acked ? stats_.dropNoAdv : stats_.dropNoAck);
        break;
      case CloseReason::kEnd:
        if (!acked) ++stats_.missingAck;
        ++stats_.missingAdv;
        break;
      default:
        ++(acked ? stats_.closeNoAdv : stats_.closeNoAck);
    }
    c.cur.active = false;
    settleOutstanding();
  }
  stats_.faults.acksDelayedUnsent += c.acksDelayed;
  if (c.acksWithheld + c.acksDelayed > 0 && why != CloseReason::kTerminal) {
    ++stats_.faults.closedWithPending;
  }
  if (c.authenticated) shared_.authenticated.fetch_sub(1, std::memory_order_relaxed);
  shared_.open.fetch_sub(1, std::memory_order_relaxed);
  if (why == CloseReason::kDropped && o_.dropHow == "reset") {
    // A linger time of zero makes close() send a reset and discard unsent data, where it would
    // otherwise end with a FIN.
    const linger hard{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else if (c.ssl && why != CloseReason::kTerminal && c.state == Conn::kOpen) {
    SSL_shutdown(c.ssl);  // sends the closing message; no wait for the answer
  }
  if (c.ssl) SSL_free(c.ssl);
  close(c.fd);
  // The generation must outlive the wipe. If it goes from 4 to 5, a timer or event still carrying
  // 4 can't touch the slot's next terminal.
  const uint32_t gen = c.gen + 1;
  c = Conn();
  c.gen = gen;
  free_.push_back(slot);
}

void Loop::runTimers() {
  const int64_t now = nowNs();
  // With the 1 ms slack a PAY due in 0.6 ms goes out now, while a tick due then still waits. Only
  // the earliest timer is looked at, so one that isn't due holds back the PAYs behind it.
  while (!timers_.empty() &&
         timers_.top().at <= now + (timers_.top().kind == Timer::kSendPay ? kSendSlack : 0)) {
    const Timer t = timers_.top();
    timers_.pop();
    switch (t.kind) {
      case Timer::kSendPay:
        if (t.slot < conns_.size() && conns_[t.slot].gen == t.gen) {
          sendPay(t.slot);
          flush(t.slot);
          if (conns_[t.slot].closing) closeConn(t.slot, closeReason_);
        }
        break;
      case Timer::kTick:
        tick(now);
        // Counted from the planned time and not from `now`, so ticks don't drift; after a stall
        // the missed ones run one after another.
        schedule({t.at + kSecond, 0, 0, Timer::kTick});
        break;
      case Timer::kSendAck: {
        const auto found = delayedAcks_.find(t.ack);
        if (found == delayedAcks_.end()) break;
        const DelayedAck ack = std::move(found->second);
        delayedAcks_.erase(found);
        // A closed connection counted its unsent ones as it closed.
        if (t.slot >= conns_.size() || conns_[t.slot].gen != t.gen) break;
        Conn& c = conns_[t.slot];
        // No longer pending, so closeConn won't count it as unsent should the flush below fail.
        --c.acksDelayed;
        queue(c, ack.text);
        stats_.faults.acksRefused += ack.refused;
        flush(t.slot);
        if (c.closing) closeConn(t.slot, closeReason_);
        break;
      }
      case Timer::kResumeAccept: {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kListenSlot;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
        acceptPaused_ = false;
        break;
      }
    }
  }
}

// Once a second: reply timeouts, and the drops of a soak.
void Loop::tick(int64_t now) {
  const int64_t timeout = int64_t(o_.replyTimeout * double(kSecond));
  long authenticated = 0;
  for (uint32_t slot = 0; slot < conns_.size(); ++slot) {
    Conn& c = conns_[slot];
    if (c.state == Conn::kFree) continue;
    authenticated += c.authenticated;
    // An unwritten PAY still has sentAt 0 and would look long overdue.
    if (c.cur.active && !c.payUnwritten && now - c.cur.sentAt > timeout) {
      if (!c.cur.acked) ++stats_.missingAck;
      ++stats_.missingAdv;
      c.cur.active = false;
      // Kept as `prev` so that a reply arriving late is still recognised and taken off the missing
      // count.
      c.prev = std::move(c.cur);
      c.cur = Payment();
      settleOutstanding();
      nextPay(slot, 0);
      flush(slot);
      if (c.closing) closeConn(slot, closeReason_);
    }
  }
  if (o_.dropPerMinute > 0 && phase_ == kPaying && authenticated > 0) {
    // At 3 % a minute, 1,000 terminals add 3 / 100 * 1000 / 60 = 0.5 each tick, so one is dropped
    // every second tick; the fraction carries over.
    dropCarry_ += o_.dropPerMinute / 100 * double(authenticated) / 60;
    std::uniform_int_distribution<size_t> pick(0, conns_.size() - 1);
    // Random picks may hit free or unauthenticated slots, so the tries are bounded; drops not made
    // stay in dropCarry_ for the next tick.
    for (int tries = 0; dropCarry_ >= 1 && tries < 1000; ++tries) {
      const uint32_t slot = uint32_t(pick(random_));
      if (conns_[slot].state == Conn::kFree || !conns_[slot].authenticated) continue;
      ++stats_.dropped;
      closeConn(slot, CloseReason::kDropped);
      dropCarry_ -= 1;
    }
  }
}

void Loop::onWake() {
  uint64_t ignored;
  (void)!read(wake_, &ignored, sizeof ignored);
  const int phase = shared_.phase.load();
  if (phase == phase_) return;
  phase_ = phase;
  if (phase == kPaying) {
    const double cycle = double(2 * shared_.pauseNs + shared_.thinkNs);
    const double spread = o_.spread >= 0 ? o_.spread * double(kSecond) : cycle;
    // The delay handed to nextPay below is at least 1 ns: with 0 and neither think time nor rate
    // it would queue the PAY at once, and nothing here flushes.
    std::uniform_real_distribution<double> offset(0, std::max(spread, 1.0));
    // With a rate the pacer spreads the first PAYs by itself.
    for (uint32_t slot = 0; slot < conns_.size(); ++slot)
      if (conns_[slot].state != Conn::kFree && conns_[slot].authenticated)
        nextPay(slot, o_.rate > 0 ? 0 : std::max<int64_t>(1, int64_t(offset(random_))));
  } else if (phase == kDone) {
    for (uint32_t slot = 0; slot < conns_.size(); ++slot)
      if (conns_[slot].state != Conn::kFree) closeConn(slot, CloseReason::kEnd);
    done_ = true;
  }
}

}  // namespace loadgw
