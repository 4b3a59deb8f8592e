// loadterm: minimal terminals for measuring loadgw itself.
//
// Opens --count connections to a gateway on 127.0.0.1 (plain TCP or TLS
// without certificate checks), sends AUTH on each and answers every PAY with
// PAYACK and then a full-size PAYADV: at once by default, so that the
// gateway's own ceiling can be measured, or each after --pause-ms as a real
// terminal does, so that the gateway's share of the added latency can be
// measured at a given load. Nothing is printed per message; a summary line
// goes to standard output when the gateway has closed every connection (or
// at --max-time). One epoll event loop in one thread; pauses are kept in a
// timer heap and waited for in epoll_pwait2, never by polling.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "message_stream.h"

namespace loadterm {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
// Ports a source address offers towards one listener, with room to spare.
constexpr long kPerSourceAddress = 20000;

// The monotonic clock keeps pauses and the deadline unaffected by changes to the wall clock.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

struct Options {
  int port = 0;
  long count = 100;
  bool tls = false;
  double pauseMs = 0;
  double ramp = 0;        // connections per second; 0: as fast as --connecting allows
  long connecting = 512;  // connections being set up at once
  double maxTime = 600;
  long firstTid = 1;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i on to the value, so that the loop does not take it for an option next.
    auto value = [&] {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "loadterm: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") o.port = std::atoi(value());
    else if (arg == "--count") o.count = std::atol(value());
    else if (arg == "--tls") o.tls = true;
    else if (arg == "--pause-ms") o.pauseMs = std::atof(value());
    else if (arg == "--ramp") o.ramp = std::atof(value());
    else if (arg == "--connecting") o.connecting = std::atol(value());
    else if (arg == "--max-time") o.maxTime = std::atof(value());
    else if (arg == "--first-tid") o.firstTid = std::atol(value());
    else {
      std::fprintf(stderr,
                   "usage: loadterm --port P [--count N] [--tls] [--pause-ms MS] [--ramp R]\n"
                   "                [--connecting K] [--max-time S] [--first-tid N]\n");
      std::exit(arg == "--help" ? 0 : 2);
    }
  }
  if (o.port <= 0 || o.count <= 0 || o.connecting <= 0) {
    std::fprintf(stderr, "loadterm: --port and --count must be positive\n");
    std::exit(2);
  }
  return o;
}

// The text of the top-level string member `key` of a compact message, or
// empty. Enough for the gateway's own flat requests.
std::string_view member(std::string_view m, std::string_view key) {
  // The pattern includes the colon and the opening quote, so a space after the colon prevents a
  // match. In {"type":"PAY","id":"7"} the key id matches at 14, its text starts at 20 and ends
  // before 21. The result points into m and lives no longer than it.
  std::string quoted = "\"";
  quoted.append(key).append("\":\"");
  const size_t at = m.find(quoted);
  if (at == std::string_view::npos) return {};
  const size_t from = at + quoted.size();
  const size_t to = m.find('"', from);
  return to == std::string_view::npos ? std::string_view() : m.substr(from, to - from);
}

// One terminal, addressed by its slot in Player::conns_. It goes from kConnecting through
// kHandshake (TLS only) to kOpen, and can become kClosed from each of these.
struct Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  enum State : uint8_t { kConnecting, kHandshake, kOpen, kClosed } state = kConnecting;
  uint32_t armed = EPOLLOUT;  // the events epoll watches for
  // OpenSSL stopped a handshake or a read because it must write first; interest() then asks for
  // EPOLLOUT even with out empty.
  bool sslWantsWrite = false;
  long tid = 0;
  // When the last advice scheduled so far is due. A PAY that arrives earlier waits for it, as a
  // terminal handles one payment at a time.
  int64_t busyUntil = 0;
  bench::MessageStream in;
  // Bytes queued but not yet taken by the socket or by OpenSSL.
  std::string out;
};

// Something to do at a time on the monotonic clock. With std::greater the priority queue puts the
// earliest on top. A kConnect timer belongs to no connection and leaves slot at 0.
struct Timer {
  int64_t at;
  uint32_t slot;
  enum Kind : uint8_t { kConnect, kAck, kAdvice } kind;
  // A copy, because the message it came from lies in a read buffer that is gone when the timer
  // fires.
  std::string id;
  bool operator>(const Timer& o) const { return at > o.at; }
};

// Runs all terminals from one loop. startConnections() opens sockets, onEvent() takes each through
// connecting and handshake, readAll() hands messages to onMessage(), and replies gather in
// Conn::out until flush() sends them. With a pause the replies pass through timers_ first, and
// runTimers() queues them when due.
class Player {
 public:
  explicit Player(const Options& o) : o_(o) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fatal("epoll_create1");
    if (o.tls) {
      tls_ = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_verify(tls_, SSL_VERIFY_NONE, nullptr);
      // Partial writes let flush() drop what has gone out. The moving buffer mode is needed
      // because c.out may be reallocated between two tries of the same SSL_write.
      SSL_CTX_set_mode(tls_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
  }

  int run() {
    const int64_t started = nowNs();
    const int64_t deadline = started + int64_t(o_.maxTime * double(kSecond));
    startConnections(started);
    std::array<epoll_event, 512> events;
    // Attempts that failed count as launched, so the loop ends even if not every connection came
    // up.
    while (launched_ < o_.count || live_ > 0) {
      const int64_t now = nowNs();
      if (now >= deadline) {
        std::fprintf(stderr, "loadterm: --max-time reached with %ld connections open\n", live_);
        break;
      }
      const int64_t until = timers_.empty() ? deadline : std::min(deadline, timers_.top().at);
      // A timer already overdue gives a wait of zero rather than a negative one.
      const int64_t left = std::max<int64_t>(0, until - now);
      const timespec wait{time_t(left / kSecond), long(left % kSecond)};
      const int n = epoll_pwait2(epoll_, events.data(), int(events.size()), &wait, nullptr);
      if (n < 0 && errno != EINTR) fatal("epoll_pwait2");
      // After an interrupted wait n is -1 and no event is handled, but the timers still run.
      for (int i = 0; i < n; ++i) onEvent(events[i].data.u32, events[i].events);
      runTimers();
      // While a connect timer is pending, another call would push a second timer for the same
      // connection.
      if (!waitingForTimer_) startConnections(nowNs());
    }
    const double took = double(nowNs() - started) / 1e9;
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double cpu = double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    std::printf("loadterm: %ld connected, %ld failed (%s), %ld TLS handshakes, %ld AUTH sent, "
                "%ld PAY answered, %.3f s, %.3f s CPU\n",
                connected_, failed_, firstError_.empty() ? "-" : firstError_.c_str(),
                handshakes_, auths_, answered_, took, cpu);
    std::fflush(stdout);
    // Reaching --max-time does not by itself change the exit status; a noted failure does.
    return failed_ ? 1 : 0;
  }

 private:
  [[noreturn]] static void fatal(const char* what) {
    std::fprintf(stderr, "loadterm: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
  }

  // Reads errno, so it has to be called before anything that may overwrite it, such as close().
  // The first failure's text is the one kept for the summary.
  void noteFailure(const char* what) {
    ++failed_;
    if (firstError_.empty()) firstError_ = std::string(what) + ": " + std::strerror(errno);
  }

  // Opens connections while the limits allow: --connecting at once, and
  // with --ramp one every 1/R seconds.
  void startConnections(int64_t now) {
    while (launched_ < o_.count && connecting_ < o_.connecting) {
      if (o_.ramp > 0) {
        // Each start is reckoned from the first one, so delays do not add up: at 200 per second
        // connection 10 is due 50 ms after the start. After a delay, those overdue are opened
        // together.
        const int64_t due = rampStart(now) + int64_t(double(launched_) * double(kSecond) / o_.ramp);
        if (due > now) {
          timers_.push({due, 0, Timer::kConnect, {}});
          waitingForTimer_ = true;
          return;
        }
      }
      connectOne(launched_++);
    }
  }
  int64_t rampStart(int64_t now) {
    // Zero means the ramp has not begun; the first call fixes its origin.
    if (!rampStart_) rampStart_ = now;
    return rampStart_;
  }

  // Starts one non-blocking connect. A failure here leaves no slot behind and does not touch
  // connecting_ or live_.
  void connectOne(long index) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      noteFailure("socket");
      return;
    }
    const int one = 1;
    // Sends the small replies at once; Nagle's algorithm could hold them back and distort the
    // measured latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (o_.count > kPerSourceAddress) {
      // More connections than one source address has ports: spread them over
      // 127.0.0.1, 127.0.0.2, ... (all loopback).
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      // The port stays 0 and is picked at connect(), when the destination is known. Index 45000
      // gives 45000 / 20000 = 2, hence 127.0.0.3.
      sockaddr_in source{};
      source.sin_family = AF_INET;
      source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + uint32_t(index / kPerSourceAddress));
      if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) < 0) {
        noteFailure("bind");
        close(fd);
        return;
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal case: the outcome is reported later as EPOLLOUT.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
        errno != EINPROGRESS) {
      noteFailure("connect");
      close(fd);
      return;
    }
    conns_.emplace_back();
    const uint32_t slot = uint32_t(conns_.size() - 1);
    Conn& c = conns_.back();
    c.fd = fd;
    c.tid = o_.firstTid + index;
    ++connecting_;
    ++live_;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    // The slot number, not a pointer, comes back with each event.
    ev.data.u32 = slot;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) fatal("epoll_ctl");
  }

  void onEvent(uint32_t slot, uint32_t events) {
    Conn& c = conns_[slot];
    if (c.state == Conn::kClosed) return;
    if (c.state == Conn::kConnecting) {
      int error = 0;
      socklen_t len = sizeof error;
      // The result of a non-blocking connect is found in SO_ERROR, and is put into errno below for
      // noteFailure().
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
      --connecting_;
      if (error) {
        errno = error;
        noteFailure("connect");
        shut(slot);
        return;
      }
      ++connected_;
      if (o_.tls) {
        c.ssl = SSL_new(tls_);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_connect_state(c.ssl);
        c.state = Conn::kHandshake;
      } else {
        opened(slot);
      }
    }
    if (c.state == Conn::kHandshake) {
      // Reached right after connecting, to send the first flight, and again on each event until
      // the handshake is done.
      const int r = SSL_do_handshake(c.ssl);
      if (r != 1) {
        const int e = SSL_get_error(c.ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          c.sslWantsWrite = e == SSL_ERROR_WANT_WRITE;
          interest(slot);
          return;
        }
        // A TLS failure need not set errno, so a fixed value keeps a stale one out of the summary.
        errno = EPROTO;
        noteFailure("TLS handshake");
        // OpenSSL's error queue belongs to the thread, and so to all connections here. An entry
        // left behind could make SSL_get_error misjudge the next connection's call.
        ERR_clear_error();
        shut(slot);
        return;
      }
      ++handshakes_;
      opened(slot);
    }
    // A read that stopped because OpenSSL had to write is tried again when the socket becomes
    // writable.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP) || c.sslWantsWrite) readAll(slot);
    // Sends the AUTH that opened() queued and the replies from readAll(), which may also have
    // closed the connection.
    if (c.state == Conn::kOpen) flush(slot);
  }

  // Queues the AUTH without sending it. Terminal 7 signs on as T0000007.
  void opened(uint32_t slot) {
    Conn& c = conns_[slot];
    c.state = Conn::kOpen;
    char auth[128];
    std::snprintf(auth, sizeof auth,
                  R"({"type":"AUTH","tid":"T%07ld","mid":"M000000001","token":"terminal-token"})",
                  c.tid);
    c.out.append(auth);
    ++auths_;
  }

  void readAll(uint32_t slot) {
    Conn& c = conns_[slot];
    std::array<char, 16384> buffer;
    for (;;) {
      ssize_t r;
      if (c.ssl) {
        c.sslWantsWrite = false;
        // TLS is read until OpenSSL wants more input: decrypted bytes may wait inside it, where
        // epoll cannot see them.
        const int got = SSL_read(c.ssl, buffer.data(), int(buffer.size()));
        if (got <= 0) {
          const int e = SSL_get_error(c.ssl, got);
          if (e == SSL_ERROR_WANT_READ) return;
          if (e == SSL_ERROR_WANT_WRITE) {
            c.sslWantsWrite = true;
            interest(slot);
            return;
          }
          ERR_clear_error();
          shut(slot);
          return;
        }
        r = got;
      } else {
        r = read(c.fd, buffer.data(), buffer.size());
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
          shut(slot);
          return;
        }
        if (r < 0) return;
      }
      // One time for all messages of this read, so that handling the first does not lengthen the
      // pause of the next.
      const int64_t at = nowNs();
      std::string_view bytes(buffer.data(), size_t(r));
      std::string_view message;
      bench::MessageStream::Next next;
      while ((next = c.in.next(bytes, message)) == bench::MessageStream::kMessage)
        onMessage(slot, message, at);
      if (next == bench::MessageStream::kBroken) {
        std::fprintf(stderr, "loadterm: T%07ld: the gateway's stream is not JSON objects\n",
                     c.tid);
        shut(slot);
        return;
      }
      // A short read means the plain socket was emptied, which saves a call that would end in
      // EAGAIN. epoll is level-triggered and reports whatever comes later, the end of the stream
      // included.
      if (!c.ssl && size_t(r) < buffer.size()) return;
    }
  }

  void onMessage(uint32_t slot, std::string_view m, int64_t at) {
    if (member(m, "type") != "PAY") return;
    Conn& c = conns_[slot];
    const std::string id(member(m, "id"));
    // Without a pause both replies are queued at once, and the flush() at the end of onEvent()
    // sends those of several PAYs together.
    if (o_.pauseMs <= 0) {
      queueAck(c, id);
      queueAdvice(c, id);
      ++answered_;
      return;
    }
    const int64_t pause = int64_t(o_.pauseMs * 1e6);
    // With a pause of 2 s, a PAY at 10 s is acknowledged at 12 s and advised at 14 s. A second PAY
    // at 11 s waits for that advice: its replies follow at 16 s and 18 s.
    const int64_t ackAt = std::max(at, c.busyUntil) + pause;
    c.busyUntil = ackAt + pause;
    timers_.push({ackAt, slot, Timer::kAck, id});
    timers_.push({c.busyUntil, slot, Timer::kAdvice, id});
  }

  static void queueAck(Conn& c, const std::string& id) {
    c.out.append(R"({"type":"PAYACK","id":")").append(id).append(R"(","response":"RECEIVED"})");
  }

  // The size and shape of a real terminal's approved payment advice.
  void queueAdvice(Conn& c, const std::string& id) {
    char advice[512];
    // The authcode is a running count over all connections, so successive advices differ in it.
    std::snprintf(advice, sizeof advice,
                  R"({"id":"%s","type":"PAYADV","result":"SUCCESS","tid":"T%07ld",)"
                  R"("mid":"M000000001","pan":"4111111111111111","authcode":"%ld","tip":"0",)"
                  R"("authdatetime":"20250101120000","authaid":"A0000000031010",)"
                  R"("entrytype":"CONTACTLESS","ips":"VISA","rrc":"123456789012",)"
                  R"("transactiontype":"PURCHASE","amount":"10.00","batch":"12",)"
                  R"("responsecode":"000"})",
                  id.c_str(), c.tid, ++authCode_);
    c.out.append(advice);
  }

  void runTimers() {
    // Read once, so that timers falling due during the loop wait for the next pass.
    const int64_t now = nowNs();
    while (!timers_.empty() && timers_.top().at <= now) {
      // Copied, because pop() destroys the element that top() refers to.
      const Timer t = timers_.top();
      timers_.pop();
      if (t.kind == Timer::kConnect) {
        // Cleared first, since startConnections() may push the next connect timer and set it
        // again.
        waitingForTimer_ = false;
        startConnections(now);
        continue;
      }
      Conn& c = conns_[t.slot];
      // The connection may have closed since the timer was set. Slots are not reused, so the reply
      // is dropped and cannot reach another terminal.
      if (c.state != Conn::kOpen) continue;
      if (t.kind == Timer::kAck) {
        queueAck(c, t.id);
      } else {
        queueAdvice(c, t.id);
        ++answered_;
      }
      flush(t.slot);
    }
  }

  // Sends as much of out as the socket takes. The rest stays and goes out on a later event, for
  // which interest() arms EPOLLOUT.
  void flush(uint32_t slot) {
    Conn& c = conns_[slot];
    while (!c.out.empty()) {
      ssize_t r;
      if (c.ssl) {
        // A retry must begin with the bytes of the earlier try. This holds because replies are
        // appended at the end and sent bytes are erased only after success.
        const int put = SSL_write(c.ssl, c.out.data(), int(c.out.size()));
        if (put <= 0) {
          const int e = SSL_get_error(c.ssl, put);
          if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
          ERR_clear_error();
          shut(slot);
          return;
        }
        r = put;
      } else {
        r = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (r < 0) {
          if (errno == EAGAIN || errno == EINTR) break;
          shut(slot);
          return;
        }
      }
      c.out.erase(0, size_t(r));
    }
    interest(slot);
  }

  void interest(uint32_t slot) {
    Conn& c = conns_[slot];
    // EPOLLOUT is watched only while something waits to be written. An idle socket is nearly
    // always writable, and level-triggered epoll would wake the loop without end.
    const bool want = !c.out.empty() || c.sslWantsWrite;
    const uint32_t events = EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u);
    // Saves a system call when nothing changes, so armed must match what epoll was last told.
    if (events == c.armed) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u32 = slot;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.armed = events;
  }

  void shut(uint32_t slot) {
    Conn& c = conns_[slot];
    if (c.state == Conn::kClosed) return;
    if (c.state == Conn::kConnecting) --connecting_;
    if (c.ssl) SSL_free(c.ssl);
    // SSL_set_fd leaves the descriptor's ownership with the caller, so SSL_free does not close it.
    // Closing it also takes it out of epoll.
    close(c.fd);
    // Frees the buffers but keeps the slot, so references and slot numbers held by callers stay
    // valid. They must check for kClosed before going on.
    c = Conn();
    c.state = Conn::kClosed;
    --live_;
  }

  // A reference: the options must outlive the Player.
  const Options& o_;
  int epoll_ = -1;
  SSL_CTX* tls_ = nullptr;
  // A deque, because adding a connection at its end leaves references to the others valid, which a
  // vector would not.
  std::deque<Conn> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  // launched_ counts attempts, failed ones included; live_ counts slots not yet closed.
  long launched_ = 0, connecting_ = 0, live_ = 0, connected_ = 0, failed_ = 0;
  long handshakes_ = 0, auths_ = 0, answered_ = 0, authCode_ = 0;
  int64_t rampStart_ = 0;
  bool waitingForTimer_ = false;
  std::string firstError_;
};

void raiseFileLimit(long count) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // One descriptor for each connection and 256 for everything else: 20000 connections ask for
  // 20256.
  const rlim_t want = rlim_t(count) + 256;
  if (limit.rlim_cur >= want) return;
  rlimit raised{want, std::max(want, limit.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Without the right to raise the hard limit, takes what it allows. Connections beyond that
    // fail in socket() and are counted there.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace
}  // namespace loadterm

int main(int argc, char** argv) {
  // flush() passes MSG_NOSIGNAL for plain sockets, but OpenSSL writes to its socket without it,
  // and a gateway that has closed would otherwise end the process with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  const loadterm::Options options = loadterm::parseOptions(argc, argv);
  // Must come before the Player opens its sockets.
  loadterm::raiseFileLimit(options.count);
  return loadterm::Player(options).run();
}
