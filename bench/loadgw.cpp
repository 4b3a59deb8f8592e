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
// drop leaves without replies apart from those a terminal failed to answer.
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace loadgw {
namespace {

// Nanoseconds in a second. Times held in int64_t here are nanoseconds on the monotonic clock, and
// the options given in seconds or milliseconds are converted once, before they are compared with
// nowNs().
constexpr int64_t kSecond = 1'000'000'000;
// 1,048,576 bytes. The limit bounds what Framer keeps for a terminal that opens an object and does
// not close it.
constexpr size_t kMaxMessage = 1 << 20;
// PAYs due this close together go out in one wake-up: at 5,000 paced PAYs
// a second that saves most of the loop's wake-ups.
constexpr int64_t kSendSlack = 1'000'000;

// The monotonic clock does not jump when the wall clock is set, so differences between two results
// are real durations. The value has no meaning as a date.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

// For failed system calls: errno must still be that of the failed call, so nothing that could
// change it may come in between. Ends the whole process, also when called from a loop's thread.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "loadgw: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// The counterpart of fail() for OpenSSL, whose reasons sit in its own per-thread error queue and
// not in errno. Printing the queue also empties it.
[[noreturn]] void failTls(const char* what) {
  std::fprintf(stderr, "loadgw: %s: ", what);
  ERR_print_errors_fp(stderr);
  std::fprintf(stderr, "\n");
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Options

struct Options {
  int port = 0;
  std::string portFile;
  std::string cert, key;          // TLS when both are given
  bool tls = false;               // with --self-test: TLS with a generated certificate
  int tickets = -1;               // TLS 1.3 session tickets per handshake; <0: OpenSSL's default
  long connections = 0;           // terminals to wait for before paying; 0: pay from AUTH on
  double rampTimeout = 300;
  double settle = 1;
  double duration = 10;
  long payments = 0;              // total PAYs to send; 0: the duration decides
  double thinkMs = 0;
  double rate = 0;                // PAYs per second across all terminals; 0: no cap
  double spread = -1;             // first PAYs spread over this many s; <0: one payment cycle
  std::string amount = "10.00";
  double pauseMs = 100;           // the terminal's mandated pause before each reply
  double replyTimeout = 30;
  double grace = 10;
  double hold = 0;                // after draining, keep the connections open this long
  double dropPerMinute = 0;       // percent of the connections dropped per minute
  std::string dropHow = "close";  // close (FIN, TLS closing message) or reset (RST)
  int threads = 1;
  bool progress = false;
  bool authReply = true;
  double maxTime = 0;
  std::string json;
  bool selfTest = false;
  std::string loadterm;
  double terminalPauseMs = 0;
  double terminalRamp = 0;
};

void usage(FILE* to) {
  std::fputs(
      "usage: loadgw [options]            a load-generating stand-in gateway\n"
      "       loadgw --self-test [options] the same against loadterm's minimal terminals\n"
      "  --port P             port on 127.0.0.1 (0: any, printed)      [0]\n"
      "  --port-file FILE     write the port there once listening\n"
      "  --cert FILE --key FILE   TLS with this certificate chain and key\n"
      "  --tickets N          TLS 1.3 session tickets per handshake   [OpenSSL's: 2]\n"
      "  --connections N      wait for N authenticated terminals before paying;\n"
      "                       0: each terminal is paid from its AUTH on     [0]\n"
      "  --ramp-timeout S     pay anyway after S seconds of ramp           [300]\n"
      "  --settle S           pause between all up and the first PAY       [1]\n"
      "  --duration S         pay for S seconds                            [10]\n"
      "  --payments N         stop after N PAYs in all (instead of --duration)\n"
      "  --think MS           pause between a PAYADV and the next PAY       [0]\n"
      "  --rate R             at most R PAYs per second in all (0: no cap)  [0]\n"
      "  --spread S           first PAYs spread over S s, without --rate [one payment cycle]\n"
      "  --amount TEXT        amount of every PAY                          [10.00]\n"
      "  --pause-ms MS        the terminal's mandated pause per reply       [100]\n"
      "  --reply-timeout S    a reply later than this is missing           [30]\n"
      "  --grace S            wait this long for outstanding replies at the end [10]\n"
      "  --hold S             then keep the connections open up to S s, until the\n"
      "                       terminals close them (a fleet with -reconnect is\n"
      "                       stopped there, on \"loadgw: drained\")          [0]\n"
      "  --drop-per-minute P  drop P % of the connections per minute         [0]\n"
      "  --drop-how HOW       close (FIN; TLS closing message) or reset     [close]\n"
      "  --no-auth-reply      do not answer AUTH with {\"type\":\"AUTH\",\"result\":\"OK\"}\n"
      "  --threads N          event-loop threads, one listener each         [1]\n"
      "  --progress           a status line on standard error every second\n"
      "  --max-time S         end after S seconds whatever happens [phases + 60]\n"
      "  --json FILE          also write the figures as JSON\n"
      "  --self-test          start loadterm against this gateway (default 1000 terminals)\n"
      "  --tls                with --self-test: TLS with a generated P-256 certificate\n"
      "  --terminal-pause-ms MS  with --self-test: the terminals' pause    [0]\n"
      "  --terminal-ramp R    with --self-test: terminals' connections per second [0: no cap]\n"
      "  --loadterm PATH      with --self-test: the terminal player [beside this program]\n",
      to);
}

// Ties an option's name to the member of Options it sets. The kind must match the real type behind
// target, because parseOptions casts the void pointer by kind alone: kInt to int, kText to
// std::string, and so on. kNoFlag is a switch that sets its bool to false.
struct CommandOption {
  const char* name;
  enum Kind { kInt, kLong, kDouble, kText, kFlag, kNoFlag } kind;
  void* target;
};

// Fills an Options from the command line by looking each name up in one table, then checks the
// combinations and derives the values left open. Wrong usage ends the program with status 2,
// --help with 0. A new option needs a member, a table row and a line in usage().
Options parseOptions(int argc, char** argv) {
  Options o;
  const CommandOption options[] = {
      {"port", CommandOption::kInt, &o.port},
      {"port-file", CommandOption::kText, &o.portFile},
      {"cert", CommandOption::kText, &o.cert},
      {"key", CommandOption::kText, &o.key},
      {"tls", CommandOption::kFlag, &o.tls},
      {"tickets", CommandOption::kInt, &o.tickets},
      {"connections", CommandOption::kLong, &o.connections},
      {"ramp-timeout", CommandOption::kDouble, &o.rampTimeout},
      {"settle", CommandOption::kDouble, &o.settle},
      {"duration", CommandOption::kDouble, &o.duration},
      {"payments", CommandOption::kLong, &o.payments},
      {"think", CommandOption::kDouble, &o.thinkMs},
      {"rate", CommandOption::kDouble, &o.rate},
      {"spread", CommandOption::kDouble, &o.spread},
      {"amount", CommandOption::kText, &o.amount},
      {"pause-ms", CommandOption::kDouble, &o.pauseMs},
      {"reply-timeout", CommandOption::kDouble, &o.replyTimeout},
      {"grace", CommandOption::kDouble, &o.grace},
      {"hold", CommandOption::kDouble, &o.hold},
      {"drop-per-minute", CommandOption::kDouble, &o.dropPerMinute},
      {"drop-how", CommandOption::kText, &o.dropHow},
      {"no-auth-reply", CommandOption::kNoFlag, &o.authReply},
      {"threads", CommandOption::kInt, &o.threads},
      {"progress", CommandOption::kFlag, &o.progress},
      {"max-time", CommandOption::kDouble, &o.maxTime},
      {"json", CommandOption::kText, &o.json},
      {"self-test", CommandOption::kFlag, &o.selfTest},
      {"loadterm", CommandOption::kText, &o.loadterm},
      {"terminal-pause-ms", CommandOption::kDouble, &o.terminalPauseMs},
      {"terminal-ramp", CommandOption::kDouble, &o.terminalRamp},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      std::exit(0);
    }
    if (arg.substr(0, 2) != "--") {
      std::fprintf(stderr, "loadgw: unexpected argument %s\n", argv[i]);
      usage(stderr);
      std::exit(2);
    }
    arg.remove_prefix(2);
    std::string value;
    bool hasValue = false;
    // Both --rate=500 and --rate 500 are accepted. The name is cut at the first equals sign, so a
    // value may hold further ones.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const CommandOption* option = nullptr;
    for (const auto& s : options)
      if (arg == s.name) option = &s;
    if (!option) {
      std::fprintf(stderr, "loadgw: unknown option --%.*s\n", int(arg.size()), arg.data());
      std::exit(2);
    }
    // Switches are settled here and do not consume the next argument, which is then read as an
    // option of its own.
    if (option->kind == CommandOption::kFlag || option->kind == CommandOption::kNoFlag) {
      *static_cast<bool*>(option->target) = option->kind == CommandOption::kFlag;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "loadgw: --%s needs a value\n", option->name);
        std::exit(2);
      }
      // The next argument is taken whatever it starts with, so negative numbers work: --tickets
      // -1.
      value = argv[++i];
    }
    char* end = nullptr;
    // strtol and strtod report overflow through errno but do not clear it on success, so a value
    // left by an earlier call would look like a bad number.
    errno = 0;
    switch (option->kind) {
      case CommandOption::kInt:
        *static_cast<int*>(option->target) = int(std::strtol(value.c_str(), &end, 10));
        break;
      case CommandOption::kLong:
        *static_cast<long*>(option->target) = std::strtol(value.c_str(), &end, 10);
        break;
      case CommandOption::kDouble:
        *static_cast<double*>(option->target) = std::strtod(value.c_str(), &end);
        break;
      default:
        *static_cast<std::string*>(option->target) = value;
        // Text has no number to check; the null pointer makes the test below skip it.
        end = nullptr;
    }
    // Three ways to be no number: characters left over (10x stops at x), nothing there at all (an
    // empty value leaves *end at the terminating zero, so it needs its own test), and out of
    // range, which sets errno.
    if (end && (*end || value.empty() || errno)) {
      std::fprintf(stderr, "loadgw: --%s: not a number: %s\n", option->name, value.c_str());
      std::exit(2);
    }
  }
  if (o.cert.empty() != o.key.empty()) {
    std::fprintf(stderr, "loadgw: --cert and --key go together\n");
    std::exit(2);
  }
  if (o.threads < 1 || o.threads > 64 || o.connections < 0 || o.payments < 0 ||
      (o.dropHow != "close" && o.dropHow != "reset")) {
    std::fprintf(stderr, "loadgw: a value is out of range\n");
    std::exit(2);
  }
  // A duration of zero or less is kept when --payments is given, where it means no time limit.
  // Without a count something must still end the run, so the default of 10 s comes back.
  if (o.duration <= 0 && o.payments == 0) o.duration = 10;
  // The latency is measured against the pause the terminals really make, so in a self-test their
  // own pause replaces --pause-ms. Without this, replies sent at once would count as 100 ms early.
  if (o.selfTest) {
    if (o.connections == 0) o.connections = 1000;
    o.pauseMs = o.terminalPauseMs;
  }
  if (o.maxTime <= 0) {
    // Payments-only runs have no duration to add: allow ten minutes of them.
    const double paying = o.duration > 0 ? o.duration : 600;
    // The sum of the phases plus a minute's margin. With --connections 1000 and the defaults: 300
    // + 1 for ramp and settling, 10 of paying, 10 of grace, 0 of hold and 60 make 381 s. Without
    // --connections there is no ramp to add, which gives 80 s.
    o.maxTime = (o.connections ? o.rampTimeout + o.settle : 0) + paying + o.grace + o.hold + 60;
  }
  return o;
}

// ---------------------------------------------------------------------------
// Measuring

// A log-linear histogram of non-negative nanosecond values: exact below 256,
// then 128 buckets per power of two (at most 0.8 % off).
class Histogram {
 public:
  // A negative value, a reply that came before its pause was over, is counted as 0. The caller
  // counts such replies separately, so they are not lost by this.
  void add(int64_t v) {
    if (v < 0) v = 0;
    ++counts_[index(uint64_t(v))];
    ++n_;
    sum_ += double(v);
    max_ = std::max(max_, v);
  }
  // Adding bucket by bucket gives the same counts as one histogram fed with both sets of values,
  // so percentiles can be taken after the merge. Percentiles of the single loops could not be
  // combined like that.
  void merge(const Histogram& o) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    sum_ += o.sum_;
    max_ = std::max(max_, o.max_);
  }
  uint64_t count() const { return n_; }
  int64_t max() const { return max_; }
  double mean() const { return n_ ? sum_ / double(n_) : 0; }
  // The value at `percent` (0-100), as the middle of its bucket.
  double percentile(double percent) const {
    // No values give 0, which count() tells apart from a real latency of 0.
    if (!n_) return 0;
    // The rank is the position in sorted order, counted from 1: for 200 values p99 is the 198th,
    // for 3 values p50 is the 2nd. The clamp keeps 0 % at the first value and guards against
    // rounding above n_.
    uint64_t rank = uint64_t(std::ceil(percent / 100 * double(n_)));
    rank = std::clamp<uint64_t>(rank, 1, n_);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      // The middle of the top bucket can lie above the largest value seen, so the result is capped
      // by max_; otherwise p99 could be printed larger than max.
      if (seen >= rank) return std::min(middle(i), double(max_));
    }
    return double(max_);
  }

 private:
  // Takes the top eight bits of v as the bucket within its power of two. For v = 1000, e is 9 and
  // shift is 2; 1000 >> 2 is 250, so the index is 256 + 1 * 128 + 122 = 506, shared by 1000 to
  // 1003. The shifted value is within 128 to 255, hence the subtraction.
  static size_t index(uint64_t v) {
    if (v < 256) return size_t(v);
    const int e = 63 - __builtin_clzll(v);
    const int shift = e - 7;
    return 256 + size_t(e - 8) * 128 + size_t((v >> shift) - 128);
  }
  // The inverse of index(), which must change together with it. For i = 506: e is 250 / 128 + 8 =
  // 9, top is 122 + 128 = 250, the width is 4, and 250.5 * 4 = 1002 stands for the values 1000 to
  // 1003.
  static double middle(size_t i) {
    if (i < 256) return double(i);
    const size_t e = (i - 256) / 128 + 8;
    const size_t top = (i - 256) % 128 + 128;
    const double width = std::ldexp(1.0, int(e) - 7);
    return (double(top) + 0.5) * width;
  }
  // 256 exact slots plus 128 for each exponent from 8 to 63, which is 56 of them. That covers the
  // full range of a uint64_t, so index() needs no bounds check.
  std::array<uint64_t, 256 + 56 * 128> counts_{};
  uint64_t n_ = 0;
  double sum_ = 0;
  int64_t max_ = 0;
};

// What one event loop saw; merged at the end.
struct Stats {
  long accepted = 0, acceptErrors = 0;
  long handshakes = 0, handshakeFailures = 0;
  // The finishing time of each completed handshake. The ramp's rate counts those up to the moment
  // the terminals were up, which a plain total could not give, since reconnects add handshakes
  // later.
  std::vector<int64_t> handshakeTimes;
  // 0 in firstAccept means that this loop accepted nothing, and merge() relies on that.
  int64_t firstAccept = 0, lastRampAuth = 0;
  long auths = 0, notAuthFirst = 0, badFraming = 0, badJson = 0, otherMessages = 0;
  long settlements = 0;
  long paysSent = 0, acks = 0, advs = 0;
  long completedWhilePaying = 0;  // advices read before the draining began
  long completedSteady = 0;       // ... of them, from one payment cycle after the start on
  int64_t lastCompletion = 0;
  // Not final until the end: a reply that turns up after it was counted as missing takes one off
  // here and adds one to lateAck or lateAdv.
  long missingAck = 0, missingAdv = 0;  // reply timeout, or still missing at the end
  long dupAck = 0, dupAdv = 0, lateAck = 0, lateAdv = 0;
  long unexpectedAck = 0, unexpectedAdv = 0;
  long advBeforeAck = 0, earlyAck = 0, earlyAdv = 0;
  // The NoAck and NoAdv counters of a closed or dropped connection exclude each other. A PAY cut
  // off before its PAYACK counts under NoAck alone, although its PAYADV did not come either.
  long closedByTerminal = 0, closeNoAck = 0, closeNoAdv = 0;
  long dropped = 0, dropNoAck = 0, dropNoAdv = 0;
  long messagesIn = 0, messagesOut = 0;
  uint64_t bytesIn = 0, bytesOut = 0;
  std::map<std::string, long> results;
  // A set and not a count, so that a terminal that connects again, perhaps to another loop, still
  // counts once after the merge.
  std::unordered_set<std::string> tids;
  Histogram ackAdded, advAdded;

  void merge(const Stats& o) {
    accepted += o.accepted;
    acceptErrors += o.acceptErrors;
    handshakes += o.handshakes;
    handshakeFailures += o.handshakeFailures;
    handshakeTimes.insert(handshakeTimes.end(), o.handshakeTimes.begin(), o.handshakeTimes.end());
    // The earliest accept of the loops that have one. A plain minimum would let the 0 of an idle
    // loop win and stretch the ramp over the machine's uptime.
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
    tids.insert(o.tids.begin(), o.tids.end());
    ackAdded.merge(o.ackAdded);
    advAdded.merge(o.advAdded);
  }
};

// ---------------------------------------------------------------------------
// Wire: framing and the members this gateway reads

// Cuts a stream of JSON objects written back to back into messages: a
// message ends at the closing brace of its top-level object; braces inside
// strings (with their escapes) do not count. White space between messages is
// skipped; any other byte there, or a message over kMaxMessage, is an error.
class Framer {
 public:
  // Calls onMessage(text) for each complete message in `data`; stops when it
  // returns false. Returns false on a framing error.
  template <class F>
  bool feed(std::string_view data, F&& onMessage) {
    // The state between calls is depth_, the two string flags and pending_; start is local and
    // stays 0 when a message continues from the last call. A message that lies whole in data is
    // passed on as a view without copying.
    const char* p = data.data();
    const size_t n = data.size();
    size_t i = 0, start = 0;
    while (i < n) {
      if (depth_ == 0) {
        const char c = p[i];
        if (c == '{') {
          depth_ = 1;
          start = i++;
          continue;
        }
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
          ++i;
          continue;
        }
        return false;
      }
      // Finds the end of the object and no more: the JSON is not checked here, which is left to
      // readFields(). In {"a":"}\""} the first brace is inside a string and the quote after the
      // backslash does not end it, so the last brace closes the message.
      for (; i < n; ++i) {
        const char c = p[i];
        if (inString_) {
          if (escaped_) escaped_ = false;
          else if (c == '\\') escaped_ = true;
          else if (c == '"') inString_ = false;
        } else if (c == '"') {
          inString_ = true;
        } else if (c == '{') {
          ++depth_;
        } else if (c == '}' && --depth_ == 0) {
          break;
        }
      }
      // The data ended inside a message: keep its beginning for the next call. The size is checked
      // here, where a message has begun and is not complete.
      if (i == n) {
        pending_.append(p + start, n - start);
        return pending_.size() <= kMaxMessage;
      }
      bool more;
      // The view handed out points into the caller's buffer or into pending_ and is valid during
      // the callback only. What must outlive it has to be copied.
      if (pending_.empty()) {
        more = onMessage(std::string_view(p + start, i + 1 - start));
      } else {
        pending_.append(p + start, i + 1 - start);
        more = onMessage(std::string_view(pending_));
        pending_.clear();
      }
      ++i;
      // A stop asked for by the callback is not a framing error, hence true. The rest of data is
      // dropped, which suits its use here: the connection is being closed.
      if (!more) return true;
    }
    return true;
  }
  void release() { std::string().swap(pending_); }

 private:
  std::string pending_;
  int depth_ = 0;
  bool inString_ = false, escaped_ = false;
};

// The string members of one message that this gateway reads, as raw JSON
// string contents (escapes left as they are: the ids it compares are its own).
struct Fields {
  std::string_view type, id, result, tid;
};

// Reads the top-level members of one JSON object; other values, nested ones
// included, are skipped. Returns false when the text is not one object.
bool readFields(std::string_view m, Fields& f) {
  size_t i = 0;
  const size_t n = m.size();
  auto ws = [&] {
    while (i < n && (m[i] == ' ' || m[i] == '\n' || m[i] == '\r' || m[i] == '\t')) ++i;
  };
  // Leaves i untouched on failure and just behind the closing quote on success. A backslash skips
  // two characters, so an escaped quote does not end the string; the result keeps its escapes and
  // lacks the quotes.
  auto text = [&](std::string_view& out) {
    if (i >= n || m[i] != '"') return false;
    size_t j = i + 1;
    while (j < n && m[j] != '"') j += m[j] == '\\' ? 2 : 1;
    if (j >= n) return false;
    out = m.substr(i + 1, j - i - 1);
    i = j + 1;
    return true;
  };
  // Steps over a value without checking its form: numbers and the words true, false and null are
  // simply what lies before the next delimiter. An empty value fails, so {"a":,} is refused.
  auto skip = [&] {
    if (i >= n) return false;
    if (m[i] == '{' || m[i] == '[') {
      int depth = 0;
      for (; i < n; ++i) {
        if (m[i] == '"') {
          std::string_view ignored;
          if (!text(ignored)) return false;
          // text() has moved i behind the closing quote, and the loop adds one more; without the
          // step back the character after the string, perhaps the closing bracket, would be
          // missed.
          --i;
        } else if (m[i] == '{' || m[i] == '[') {
          ++depth;
        } else if ((m[i] == '}' || m[i] == ']') && --depth == 0) {
          ++i;
          return true;
        }
      }
      return false;
    }
    const size_t from = i;
    while (i < n && m[i] != ',' && m[i] != '}' && m[i] != ']' && m[i] != ' ' && m[i] != '\n')
      ++i;
    return i > from;
  };
  ws();
  if (i >= n || m[i] != '{') return false;
  ++i;
  ws();
  // An object without members is valid and leaves the fields empty. It needs its own exit because
  // the loop below insists on a key.
  if (i < n && m[i] == '}') return true;
  for (;;) {
    ws();
    std::string_view key;
    if (!text(key)) return false;
    ws();
    if (i >= n || m[i] != ':') return false;
    ++i;
    ws();
    if (i < n && m[i] == '"') {
      std::string_view value;
      if (!text(value)) return false;
      if (key == "type") f.type = value;
      else if (key == "id") f.id = value;
      else if (key == "result") f.result = value;
      else if (key == "tid") f.tid = value;
    } else if (!skip()) {
      return false;
    }
    ws();
    if (i < n && m[i] == ',') {
      ++i;
      continue;
    }
    if (i < n && m[i] == '}') {
      ++i;
      break;
    }
    return false;
  }
  ws();
  // Anything but white space behind the closing brace makes the text more than one object.
  return i == n;
}

// ---------------------------------------------------------------------------
// Shared state between the loops and the coordinator

enum Phase : int { kRamp, kPaying, kDraining, kDone };

// The coordinator writes the phase and its times; the loops read them and keep the counters up to
// date. Everything touched by more than one thread while the loops run is atomic; the plain
// members are set before the loops' threads start. The options are held by reference and must
// outlive this.
struct Shared {
  const Options& options;
  SSL_CTX* tls = nullptr;
  int coordinator = -1;  // eventfd: a loop has news for the coordinator
  int64_t pauseNs = 0;
  int64_t thinkNs = 0;
  std::atomic<int> phase{kRamp};
  std::atomic<int64_t> phaseStart{0}, steadyFrom{0}, windowEnd{0}, allUpAt{0};
  // Live totals over all loops, on which the coordinator bases its decisions. They are single
  // numbers that carry no other data with them, so the loops update them with relaxed order. With
  // --payments, paysSent counts claimed turns and can pass the limit; Stats::paysSent counts real
  // PAYs.
  std::atomic<long> authenticated{0}, open{0}, completed{0}, paysSent{0}, outstanding{0};

  explicit Shared(const Options& o) : options(o) {}
  // Callable from any loop's thread. The result of the write can be ignored: an eventfd refuses
  // when its counter is full, and then it is readable and wakes the coordinator anyway.
  void notify() const {
    const uint64_t one = 1;
    (void)!write(coordinator, &one, sizeof one);
  }
};

// ---------------------------------------------------------------------------
// One event loop

struct Payment {
  std::string id;
  // Set by flush() when the PAY has been handed to the kernel completely. Until then it is 0 and
  // Conn::payUnwritten is true, and timeouts must not be judged by it.
  int64_t sentAt = 0;
  bool active = false, acked = false, advised = false;
};

// A slot for one terminal, used again after closing. Only the loop that accepted the connection
// touches it, so it needs no lock.
struct Conn {
  int fd = -1;
  // Raised by one with each closing. Events and timers carry the value they were made with, so one
  // meant for an earlier connection in the same slot is recognised and ignored.
  uint32_t gen = 0;
  SSL* ssl = nullptr;
  enum State : uint8_t { kFree, kHandshake, kOpen } state = kFree;
  // closing asks for the connection to be closed once control is back in the event or timer code.
  // The methods deeper down set it and do not close by themselves, because their callers still
  // hold references into the slot. writeArmed mirrors whether epoll watches for writability.
  bool authenticated = false, closing = false, writeArmed = false, sslWantsWrite = false;
  // payScheduled is true while a send timer for this connection is in the queue, which keeps it to
  // one timer at a time.
  bool payUnwritten = false, payScheduled = false;
  int64_t arrival = 0;  // when the bytes last received reached the kernel
  Framer in;
  std::string out;
  // The PAY before the current one is remembered so that a late or repeated reply can be told from
  // one with an unknown id. Older ids are forgotten, and their replies count as unexpected.
  Payment cur, prev;
};

// Reads from the terminal's socket and sets c.arrival to the kernel's
// receive time stamp of the newest bytes read (monotonic clock), or to now
// when there is none: how late this loop wakes up does not count as the
// terminal's latency. Returns what recvmsg returns.
ssize_t receive(Conn& c, char* into, size_t size) {
  iovec io{into, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  // On 0 or an error the function returns at once, so errno is still that of recvmsg for the
  // callers that check it for EAGAIN, and arrival keeps its last value.
  const ssize_t r = recvmsg(c.fd, &m, 0);
  if (r <= 0) return r;
  timespec real;
  // The kernel's stamp is wall-clock time while the latencies use the monotonic clock. Both clocks
  // are read together, the age of the bytes is taken on the wall clock and then subtracted from
  // the monotonic now: bytes stamped 0.3 ms ago arrived at now minus 300,000 ns.
  clock_gettime(CLOCK_REALTIME, &real);
  c.arrival = nowNs();
  for (cmsghdr* h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp;
      std::memcpy(&stamp, CMSG_DATA(h), sizeof stamp);
      const int64_t age = (int64_t(real.tv_sec) - stamp.tv_sec) * kSecond +
                          (real.tv_nsec - stamp.tv_nsec);
      // A negative age or one of a second and more points to a wall clock that was set in between;
      // the time of reading is then the better estimate.
      if (age >= 0 && age < kSecond) c.arrival -= age;
    }
  }
  return r;
}

// A socket BIO whose reads go through receive(), so that TLS records carry
// the kernel's arrival time too. Its data is the Conn.
int bioRead(BIO* b, char* into, int size) {
  // OpenSSL looks at the retry flags to tell try again later from a broken connection. Old flags
  // must go first, and without the retry mark below an empty non-blocking socket would end as a
  // fatal error instead of SSL_ERROR_WANT_READ.
  BIO_clear_retry_flags(b);
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  const ssize_t r = receive(*c, into, size_t(size));
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_read(b);
  return int(r);
}

int bioWrite(BIO* b, const char* from, int size) {
  BIO_clear_retry_flags(b);
  const auto* c = static_cast<Conn*>(BIO_get_data(b));
  // MSG_NOSIGNAL turns a write to a connection the terminal has closed into an error return
  // instead of a SIGPIPE.
  const ssize_t r = send(c->fd, from, size_t(size), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
  return int(r);
}

long bioControl(BIO*, int command, long, void*) {
  // OpenSSL flushes its BIO after writing handshake messages and takes a result of 0 or less as
  // failure. Nothing is buffered here, so flushing succeeds at once; other commands are answered
  // as unsupported.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* b) {
  // A BIO that is not marked as initialised refuses reads and writes.
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* stampedSocketBio() {
  // A function-local static is initialised once even when several loops accept their first TLS
  // connection at the same moment. The method table must outlive the BIOs made from it, so it is
  // kept until the process ends.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stamped socket");
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// Decides in closeConn() which counters take an unfinished PAY and whether a TLS closing message
// is sent.
enum class CloseReason { kTerminal, kProtocol, kDropped, kEnd };

// The two highest slot numbers stand for the listener and the wake-up descriptor in epoll's data,
// so the slots of connections must stay below them.
constexpr uint32_t kListenSlot = 0xffffffff;
constexpr uint32_t kWakeSlot = 0xfffffffe;

// slot and gen matter for kSendPay alone; the other kinds concern the whole loop. Timers are not
// cancelled: one whose connection has gone is dropped when it comes due, because gen no longer
// matches.
struct Timer {
  int64_t at;
  uint32_t slot, gen;
  enum Kind : uint8_t { kSendPay, kTick, kResumeAccept } kind;
  // std::priority_queue puts the largest element on top; ordering by std::greater, and so by this
  // operator, brings the earliest time there instead.
  bool operator>(const Timer& o) const { return at > o.at; }
};

// Owns a share of the connections and serves them from one thread. run() waits in epoll, passes
// events to acceptAll(), onWake() or onEvent(), then runs the timers that are due. Replies are
// queued in Conn::out and written by flush() at the end of an event. From other threads only
// wake() may be called while run() is active.
class Loop {
 public:
  Loop(Shared& shared, int index, int listener)
      : shared_(shared), o_(shared.options), index_(index), listener_(listener),
        random_(std::random_device{}()) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) fail("epoll");
    watch(listener_, uint64_t(kListenSlot), EPOLLIN);
    watch(wake_, uint64_t(kWakeSlot), EPOLLIN);
  }
  ~Loop() {
    close(epoll_);
    close(wake_);
  }

  // Called by the coordinator after it has stored a new phase. Several calls before the loop gets
  // to read merge into one wake-up, which is enough because onWake() reads the latest phase.
  void wake() {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }
  const Stats& stats() const { return stats_; }

  void run() {
    // The tick renews itself for as long as the loop runs, so the timer queue has an entry
    // whenever the loop waits, and the wait is at most about a second.
    schedule({nowNs() + kSecond, 0, 0, Timer::kTick});
    // Takes a phase set before the thread started. Without --connections that is already kPaying,
    // and no wake-up announces it.
    phase_ = shared_.phase.load();
    std::array<epoll_event, 512> events;
    while (!done_) {
      timespec wait{}, *waitFor = nullptr;
      if (!timers_.empty()) {
        // A timer already overdue gives a wait of zero, not a negative one, which the kernel would
        // reject. epoll_pwait2 takes nanoseconds; the milliseconds of epoll_wait would be coarse
        // beside the latencies measured.
        const int64_t left = std::max<int64_t>(0, timers_.top().at - nowNs());
        wait = {time_t(left / kSecond), long(left % kSecond)};
        waitFor = &wait;
      }
      const int n = epoll_pwait2(epoll_, events.data(), int(events.size()), waitFor, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("epoll_pwait2");
      }
      for (int i = 0; i < n; ++i) {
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

 private:
  void watch(int fd, uint64_t data, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) fail("epoll_ctl");
  }
  // The lower half is the slot, the upper half the generation: slot 5 in generation 2 gives
  // 0x0000000200000005. run() takes it apart again.
  static uint64_t tag(uint32_t slot, const Conn& c) { return uint64_t(c.gen) << 32 | slot; }
  void schedule(Timer t) { timers_.push(t); }

  // --- connections

  void acceptAll() {
    // At most 256 accepts in a row, so that a rush of connections does not hold up the replies of
    // terminals already being paid. The listener is watched level-triggered, so epoll reports the
    // rest on the next round.
    for (int burst = 0; burst < 256; ++burst) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) return;
        ++stats_.acceptErrors;
        // Out of descriptors or memory, the waiting connection stays in the queue and epoll would
        // report it again at once, making the loop spin. The listener is therefore watched for
        // nothing until the timer restores it 100 ms later.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!acceptPaused_) {
            if (stats_.acceptErrors == 1)
              std::fprintf(stderr, "loadgw: accept: %s: accepts wait 100 ms each time "
                           "(counted as accept errors)\n", std::strerror(errno));
            epoll_event ev{};
            ev.data.u64 = kListenSlot;
            epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_, &ev);
            acceptPaused_ = true;
            schedule({nowNs() + kSecond / 10, 0, 0, Timer::kResumeAccept});
          }
        }
        return;
      }
      // Messages are small and answered one by one; with Nagle's algorithm a message could be held
      // back until earlier data is acknowledged, which would distort the timing.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Asks the kernel to attach its receive time to the data, which receive() picks up.
      setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
      const uint32_t slot = allocate();
      Conn& c = conns_[slot];
      c.fd = fd;
      c.state = Conn::kOpen;
      if (shared_.tls) {
        c.ssl = SSL_new(shared_.tls);
        if (!c.ssl) failTls("SSL_new");
        BIO* bio = BIO_new(stampedSocketBio());
        if (!bio) failTls("BIO_new");
        // The BIO keeps the address of the Conn. This holds because conns_ is a deque, where
        // appending does not move existing elements; in a vector the pointer would dangle after
        // growth.
        BIO_set_data(bio, &c);
        // The same BIO serves both directions, and the SSL takes over its reference: SSL_free()
        // releases it, but not the descriptor, which closeConn() closes.
        SSL_set_bio(c.ssl, bio, bio);
        SSL_set_accept_state(c.ssl);
        c.state = Conn::kHandshake;
      }
      ++stats_.accepted;
      if (!stats_.firstAccept) stats_.firstAccept = nowNs();
      shared_.open.fetch_add(1, std::memory_order_relaxed);
      watch(fd, tag(slot, c), EPOLLIN);
      // Tried at once because the terminal's first bytes may already be there. A failure closes
      // the connection within the call, so the slot must not be used after this.
      if (c.ssl) handshake(slot);
    }
  }

  // The slot released last is used again first, so conns_ grows to the highest number of
  // connections open at once and not with the total accepted. A released slot already holds a
  // fresh Conn with its raised generation.
  uint32_t allocate() {
    if (!free_.empty()) {
      const uint32_t slot = free_.back();
      free_.pop_back();
      return slot;
    }
    conns_.emplace_back();
    return uint32_t(conns_.size() - 1);
  }

  // Can be called repeatedly and takes the handshake as far as the bytes allow. Afterwards the
  // state is kOpen, still kHandshake while more is needed, or kFree when it failed and the
  // connection was closed here.
  void handshake(uint32_t slot) {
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
    // SSL_get_error() also looks at the thread's error queue, so an entry left behind would make a
    // later call for another connection on this thread look like a failure.
    ERR_clear_error();
    ++stats_.handshakeFailures;
    c.closing = true;
    closeConn(slot, CloseReason::kProtocol);
  }

  // Watches for writability only while something waits to be written. A socket is writable nearly
  // all the time, so a permanent EPOLLOUT would wake the loop without end. The comparison saves a
  // system call when nothing changes, which is the usual case.
  void interest(uint32_t slot) {
    Conn& c = conns_[slot];
    const bool want = !c.out.empty() || c.sslWantsWrite;
    if (want == c.writeArmed) return;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u64 = tag(slot, c);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
    c.writeArmed = want;
  }

  void onEvent(uint32_t slot, uint32_t events) {
    Conn& c = conns_[slot];
    if (c.state == Conn::kHandshake) {
      handshake(slot);
      // Anything but kOpen means that the handshake needs more bytes or that the slot has been
      // closed and reset. When it has just finished, the code goes on, since the first message may
      // have come in the same packets.
      if (c.state != Conn::kOpen) return;
    }
    // Errors and hang-ups go through reading too, as the read returns the end or the error and so
    // leads to terminalClosed(). The last condition repeats an SSL_read that had to wait for
    // writability.
    if (events & (EPOLLIN | EPOLLERR | EPOLLHUP) || (c.ssl && c.sslWantsWrite)) readAll(slot);
    // One flush for the whole event: the replies and the next PAY queued while reading leave in a
    // single write. It is skipped when closing is set, so what was queued for such a connection is
    // dropped.
    if (c.state == Conn::kOpen && !c.closing) flush(slot);
    if (c.state == Conn::kOpen && c.closing) closeConn(slot, closeReason_);
  }

  // Reads until nothing is left, passing messages on as they complete. It may set closing but does
  // not free the slot, so the caller can go on using its reference.
  void readAll(uint32_t slot) {
    Conn& c = conns_[slot];
    for (;;) {
      ssize_t r;
      if (c.ssl) {
        c.sslWantsWrite = false;
        const int got = SSL_read(c.ssl, buffer_.data(), int(buffer_.size()));
        if (got <= 0) {
          const int e = SSL_get_error(c.ssl, got);
          // TLS is read until OpenSSL asks for more, because it may hold decrypted bytes of which
          // epoll, seeing the socket alone, knows nothing. Returning early could leave a message
          // lying there.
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
      // Messages that came in one read share its arrival time.
      const int64_t at = c.arrival;
      stats_.bytesIn += uint64_t(r);
      const bool framed = c.in.feed(std::string_view(buffer_.data(), size_t(r)),
                                    [&](std::string_view m) { return onMessage(slot, m, at); });
      if (!framed) {
        ++stats_.badFraming;
        // closeReason_ belongs to the loop and not to the connection. It is enough because a
        // connection marked as closing is closed before the loop turns to another one.
        closeReason_ = CloseReason::kProtocol;
        c.closing = true;
      }
      if (c.closing) return;
      // A read that did not fill the buffer has emptied a plain socket, so the further read that
      // would return EAGAIN is saved. Should more arrive meanwhile, level-triggered epoll reports
      // it.
      if (!c.ssl && size_t(r) < buffer_.size()) return;
    }
  }

  void terminalClosed(Conn& c) {
    ++stats_.closedByTerminal;
    closeReason_ = CloseReason::kTerminal;
    c.closing = true;
  }

  // Writes what is queued. A PAY among it is timed from just before the
  // write: on loopback the terminal has it when the write returns, and the
  // terminal, woken by it, often preempts this loop right there.
  void flush(uint32_t slot) {
    Conn& c = conns_[slot];
    const int64_t before = nowNs();
    while (!c.out.empty()) {
      ssize_t r;
      if (c.ssl) {
        // After a want-write result OpenSSL expects the same data again, though it may lie
        // elsewhere. c.out fulfils this as it is only appended to in between, which may move it.
        // Partial writes are enabled in makeTlsContext(), so put can be less than the whole.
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
    // A PAY of which a part is still queued is not timed yet, since the terminal cannot answer it.
    // The flush that writes the last byte supplies the time.
    if (c.out.empty()) {
      if (c.payUnwritten) {
        c.cur.sentAt = before;
        c.payUnwritten = false;
      }
      // Gives a grown buffer back, as with tens of thousands of connections each would otherwise
      // keep its largest size.
      if (c.out.capacity() > 4096) std::string().swap(c.out);
    }
    interest(slot);
  }

  // Appends only; nothing leaves until flush(), which the caller or the event code must reach.
  // Messages leave in the order they were queued.
  void queue(Conn& c, std::string_view text) {
    c.out.append(text);
    ++stats_.messagesOut;
  }

  // The one place where a connection ends: accounts for an unfinished PAY, lowers the shared
  // counts, closes and resets the slot. References to the Conn stay valid but show an empty one
  // afterwards, which callers detect by kFree.
  void closeConn(uint32_t slot, CloseReason why) {
    Conn& c = conns_[slot];
    if (c.cur.active) {
      const bool acked = c.cur.acked;
      switch (why) {
        case CloseReason::kDropped:
          ++(acked ? stats_.dropNoAdv : stats_.dropNoAck);
          break;
        case CloseReason::kEnd:
          // At the end of the run both replies are counted as missing if neither came, just as
          // tick() does on a timeout. The other reasons count the first reply that is lacking.
          if (!acked) ++stats_.missingAck;
          ++stats_.missingAdv;
          break;
        default:
          ++(acked ? stats_.closeNoAdv : stats_.closeNoAck);
      }
      c.cur.active = false;
      settleOutstanding();
    }
    if (c.authenticated) shared_.authenticated.fetch_sub(1, std::memory_order_relaxed);
    shared_.open.fetch_sub(1, std::memory_order_relaxed);
    if (why == CloseReason::kDropped && o_.dropHow == "reset") {
      // Lingering switched on with a time of 0 makes close() discard unsent data and send a RST
      // instead of a FIN.
      const linger hard{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (c.ssl && why != CloseReason::kTerminal && c.state == Conn::kOpen) {
      SSL_shutdown(c.ssl);  // sends the closing message; no wait for the answer
    }
    if (c.ssl) SSL_free(c.ssl);
    close(c.fd);
    // The generation has to survive the reset. If it went back to 0, a timer left from the first
    // connection in this slot would match again and pay the wrong terminal.
    const uint32_t gen = c.gen + 1;
    c = Conn();
    c.gen = gen;
    free_.push_back(slot);
  }

  // --- messages

  bool onMessage(uint32_t slot, std::string_view m, int64_t at) {
    Conn& c = conns_[slot];
    ++stats_.messagesIn;
    Fields f;
    if (!readFields(m, f)) {
      ++stats_.badJson;
      return true;
    }
    // The first readable message must be AUTH, and anything else closes the connection. A second
    // AUTH later on is not in the table below and is counted among the other messages.
    if (!c.authenticated) {
      if (f.type != "AUTH") {
        ++stats_.notAuthFirst;
        closeReason_ = CloseReason::kProtocol;
        c.closing = true;
        return false;
      }
      onAuth(slot, f);
      return true;
    }
    // Dispatch by type: a further message kind needs a handler of this signature and a row here.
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

  void onAuth(uint32_t slot, const Fields& f) {
    Conn& c = conns_[slot];
    c.authenticated = true;
    ++stats_.auths;
    // The tid is copied into the set because f points into the receive buffer. A missing tid is
    // entered as an empty string.
    stats_.tids.emplace(f.tid);
    if (o_.authReply) queue(c, R"({"type":"AUTH","result":"OK"})");
    // fetch_add returns the count before the addition, so just the terminal that brings the total
    // to the expected number sees equality. Its loop stores the moment, which is more exact than
    // the time at which the coordinator wakes up.
    const long up = shared_.authenticated.fetch_add(1, std::memory_order_relaxed) + 1;
    if (phase_ == kRamp) stats_.lastRampAuth = nowNs();
    if (phase_ == kRamp && up == o_.connections) {
      shared_.allUpAt.store(nowNs());
      shared_.notify();
    }
    // A terminal that arrives or comes back while paying is on gets its PAY right away, queued
    // behind the AUTH reply.
    if (phase_ == kPaying) nextPay(slot, 0);
  }

  // The id is echoed in its raw form, with its escapes, so it can be placed between quotes again
  // without further work. Settlements are answered in all phases and take no part in the payment
  // counts.
  void onSettlement(uint32_t slot, const Fields& f, int64_t) {
    ++stats_.settlements;
    std::string ack = R"({"type":"STTLACK","id":")";
    ack.append(f.id).append(R"(","result":"OK"})");
    queue(conns_[slot], ack);
  }

  // Matches the id first with the current PAY, then with the one before, and otherwise counts the
  // reply as unexpected.
  void onPayAck(uint32_t slot, const Fields& f, int64_t at) {
    Conn& c = conns_[slot];
    if (c.cur.active && f.id == c.cur.id) {
      if (c.cur.acked) {
        ++stats_.dupAck;
        return;
      }
      c.cur.acked = true;
      ++stats_.acks;
      // The time beyond the mandated pause: a PAY written at 0 ms whose PAYACK arrived at 100.4
      // ms, with a pause of 100 ms, adds 0.4 ms. A negative result is counted as early and enters
      // the histogram as 0.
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
        --stats_.missingAck;
      }
    } else {
      ++stats_.unexpectedAck;
    }
  }

  // Completes the current PAY and starts the next. The acknowledgement is queued before the id is
  // looked at, so repeated and unknown advices get one too, and before nextPay(), so it precedes
  // the next PAY on the wire.
  void onPayAdvice(uint32_t slot, const Fields& f, int64_t at) {
    Conn& c = conns_[slot];
    std::string ack = R"({"type":"PAYADVACK","id":")";
    ack.append(f.id).append(R"(","result":"OK"})");
    queue(c, ack);
    if (c.cur.active && f.id == c.cur.id) {
      ++stats_.advs;
      ++stats_.results[std::string(f.result)];
      // Two pauses are taken off, one before each reply: with 100 ms each, an advice arriving
      // 200.7 ms after the PAY adds 0.7 ms.
      const int64_t added = at - c.cur.sentAt - 2 * shared_.pauseNs;
      if (added < 0) ++stats_.earlyAdv;
      stats_.advAdded.add(added);
      // The PAYACK counts as missing for now. If it still comes while this PAY is the previous
      // one, onPayAck() turns it into a late one.
      if (!c.cur.acked) {
        ++stats_.advBeforeAck;
        ++stats_.missingAck;
      }
      c.cur.advised = true;
      c.cur.active = false;
      // Must come before nextPay(), which does nothing while a PAY is active and whose sendPay()
      // overwrites cur.
      c.prev = std::move(c.cur);
      c.cur = Payment();
      const int64_t windowEnd = shared_.windowEnd.load(std::memory_order_relaxed);
      // windowEnd is 0 until draining begins, and stays 0 in a run with --payments. The arrival
      // time is compared and not the loop's phase, so an advice that arrived in time counts even
      // if the loop reads it after the change.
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

  // Takes one PAY off the shared count. The loop that brings it to zero while draining wakes the
  // coordinator, so the run ends without waiting out its next timeout.
  void settleOutstanding() {
    const long left = shared_.outstanding.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left == 0 && shared_.phase.load(std::memory_order_relaxed) == kDraining) shared_.notify();
  }

  // Sends the terminal its next PAY, now or after the think time / rate slot;
  // `delay` spreads the first PAYs of a phase.
  void nextPay(uint32_t slot, int64_t delay) {
    Conn& c = conns_[slot];
    if (phase_ != kPaying || c.payScheduled || c.cur.active) return;
    int64_t at = nowNs() + delay + shared_.thinkNs;
    if (o_.rate > 0) {
      // Every loop paces its own share of the rate: 5,000 PAYs per second over 2 threads give each
      // loop a slot every 400,000 ns. Slots that pass unused are not made up, because the next one
      // starts no earlier than at, so a pause is not followed by a burst.
      const int64_t step = int64_t(double(kSecond) * o_.threads / o_.rate);
      at = std::max(nextSlot_, at);
      nextSlot_ = at + step;
    }
    if (delay == 0 && shared_.thinkNs == 0 && o_.rate <= 0) {
      sendPay(slot);
      return;
    }
    c.payScheduled = true;
    schedule({at, slot, c.gen, Timer::kSendPay});
  }

  // Builds and queues one PAY, provided that paying still goes on and the payment limit is not
  // reached. The phase is tested again because the timer may have been set before the phase
  // changed.
  void sendPay(uint32_t slot) {
    Conn& c = conns_[slot];
    c.payScheduled = false;
    if (phase_ != kPaying || c.closing) return;
    if (o_.payments) {
      // The number is claimed before sending, so loops running side by side cannot send more than
      // the limit together. Claims beyond it send nothing and leave the terminal idle; the claim
      // that reaches the limit wakes the coordinator.
      const long n = shared_.paysSent.fetch_add(1, std::memory_order_relaxed) + 1;
      if (n > o_.payments) return;
      if (n == o_.payments) shared_.notify();
    }
    c.cur = Payment();
    // The loop's number keeps ids of different loops apart, as in 0-17 and 1-17. Digits and a
    // hyphen need no escaping in JSON, so the raw id in a reply can be compared directly.
    c.cur.id = std::to_string(index_) + "-" + std::to_string(++sequence_);
    c.cur.active = true;
    std::string pay = R"({"type":"PAY","id":")";
    pay.append(c.cur.id).append(R"(","amount":")").append(o_.amount).append("\"}");
    queue(c, pay);
    // From here the PAY counts as active but has no sending time; flush() fills that in.
    c.payUnwritten = true;
    ++stats_.paysSent;
    shared_.outstanding.fetch_add(1, std::memory_order_relaxed);
  }

  // --- timers and phases

  void runTimers() {
    // One reading of the clock for the whole round: timers scheduled meanwhile for a later time
    // wait for the next round, so the loop gets back to its sockets.
    const int64_t now = nowNs();
    while (!timers_.empty() &&
           timers_.top().at <= now + (timers_.top().kind == Timer::kSendPay ? kSendSlack : 0)) {
      const Timer t = timers_.top();
      timers_.pop();
      switch (t.kind) {
        case Timer::kSendPay:
          // A connection that has closed in the meantime has a different generation, and its timer
          // is dropped.
          if (t.slot < conns_.size() && conns_[t.slot].gen == t.gen) {
            // There is no socket event around this call, so writing and a possible closing, which
            // onEvent() does otherwise, have to be done here.
            sendPay(t.slot);
            flush(t.slot);
            if (conns_[t.slot].closing) closeConn(t.slot, closeReason_);
          }
          break;
        case Timer::kTick:
          tick(now);
          // Counted from the planned time and not from now, so lateness does not add up and the
          // drops in tick() keep to one share per second.
          schedule({t.at + kSecond, 0, 0, Timer::kTick});
          break;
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
  void tick(int64_t now) {
    const int64_t timeout = int64_t(o_.replyTimeout * double(kSecond));
    long authenticated = 0;
    for (uint32_t slot = 0; slot < conns_.size(); ++slot) {
      Conn& c = conns_[slot];
      if (c.state == Conn::kFree) continue;
      authenticated += c.authenticated;
      // A PAY still partly in the queue has no valid sending time and is left alone. The check
      // runs once a second, so a timeout is noticed up to about a second late.
      if (c.cur.active && !c.payUnwritten && now - c.cur.sentAt > timeout) {
        if (!c.cur.acked) ++stats_.missingAck;
        ++stats_.missingAdv;
        c.cur.active = false;
        // Kept as the previous PAY, so that a reply after all is recognised as late and taken off
        // the missing count. The terminal then gets its next PAY as usual.
        c.prev = std::move(c.cur);
        c.cur = Payment();
        settleOutstanding();
        nextPay(slot, 0);
        flush(slot);
        if (c.closing) closeConn(slot, closeReason_);
      }
    }
    if (o_.dropPerMinute > 0 && phase_ == kPaying && authenticated > 0) {
      // The share due in this second, with fractions carried over: 10 % per minute of 300
      // terminals is 0.5 a second, so one connection is dropped every other tick.
      dropCarry_ += o_.dropPerMinute / 100 * double(authenticated) / 60;
      std::uniform_int_distribution<size_t> pick(0, conns_.size() - 1);
      // Picks slots at random and passes over free or unauthenticated ones, which gives each
      // authenticated terminal the same chance. The limit on tries keeps a mostly empty table from
      // holding up the loop; what is left stays in dropCarry_ for the next tick.
      for (int tries = 0; dropCarry_ >= 1 && tries < 1000; ++tries) {
        const uint32_t slot = uint32_t(pick(random_));
        if (conns_[slot].state == Conn::kFree || !conns_[slot].authenticated) continue;
        ++stats_.dropped;
        closeConn(slot, CloseReason::kDropped);
        dropCarry_ -= 1;
      }
    }
  }

  void onWake() {
    // Reading resets the eventfd; otherwise level-triggered epoll would report it again at once.
    uint64_t ignored;
    (void)!read(wake_, &ignored, sizeof ignored);
    const int phase = shared_.phase.load();
    // Wake-ups can merge, so a loop may go from one phase to a later one without seeing those
    // between. What is done below therefore depends on the new phase alone.
    if (phase == phase_) return;
    phase_ = phase;
    if (phase == kPaying) {
      const double cycle = double(2 * shared_.pauseNs + shared_.thinkNs);
      const double spread = o_.spread >= 0 ? o_.spread * double(kSecond) : cycle;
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

  Shared& shared_;
  const Options& o_;
  const int index_;
  const int listener_;
  int epoll_ = -1, wake_ = -1;
  // The loop's own copy of the phase, changed in onWake(), so that a phase does not change in the
  // middle of handling an event.
  int phase_ = kRamp;
  bool done_ = false, acceptPaused_ = false;
  CloseReason closeReason_ = CloseReason::kTerminal;
  // A deque because the TLS BIOs and the references held during calls need addresses that stay put
  // while it grows. Closed connections are not removed; their slots go to free_.
  std::deque<Conn> conns_;
  std::vector<uint32_t> free_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  // One receive buffer for all connections of the loop. It can be shared because each read is
  // processed before the next, and Framer copies an unfinished message.
  std::array<char, 65536> buffer_{};
  std::mt19937_64 random_;
  Stats stats_;
  uint64_t sequence_ = 0;
  int64_t nextSlot_ = 0;
  double dropCarry_ = 0;
};

// ---------------------------------------------------------------------------
// Set-up

// Raises the open-file limit to what `connections` need (the hard limit too
// when allowed). Returns the soft limit in force.
rlim_t raiseFileLimit(long connections) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // A tenth and 1,024 above the connections, and at least 65,536: for 100,000 connections that is
  // 111,024.
  const rlim_t want = std::max<rlim_t>(65536, rlim_t(connections) * 11 / 10 + 1024);
  if (limit.rlim_cur >= want) return limit.rlim_cur;
  rlimit raised{want, std::max(want, limit.rlim_max)};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < rlim_t(connections) + 64)
    std::fprintf(stderr, "loadgw: the open-file limit %lu holds fewer than %ld connections\n",
                 static_cast<unsigned long>(limit.rlim_cur), connections);
  return limit.rlim_cur;
}

// Returns a non-blocking listening socket bound to loopback, so other machines cannot reach it;
// port 0 lets the kernel choose. Failures end the program.
int listenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Has to be set on every socket that shares the port, before bind. The kernel then spreads new
  // connections over the listeners, one per loop, and the loops need no common accept queue.
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail("bind");
  if (listen(fd, 65535) < 0) fail("listen");
  return fd;
}

// Needed for port 0: the number chosen by the kernel is printed and used for the listeners of the
// other loops.
int boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A throw-away P-256 key and self-signed certificate for the self-test.
void useGeneratedCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) failTls("generating a key");
  // The field counts from zero, so 2 stands for X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago until a day from now; the certificate exists in memory only and is
  // made anew by each run.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, and the key signs its own certificate. Signing must come
  // last, since it covers the fields set before.
  X509_set_issuer_name(cert, name);
  if (!X509_sign(cert, key, EVP_sha256())) failTls("signing the certificate");
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    failTls("using the generated certificate");
  // The context holds its own references to both, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
}

SSL_CTX* makeTlsContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) failTls("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections keep no TLS buffers: tens of thousands of them add up.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (!o.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1) failTls(o.cert.c_str());
    if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
      failTls(o.key.c_str());
  } else {
    useGeneratedCertificate(ctx);
  }
  // A certificate and key that do not belong together end the program here, before a terminal
  // connects, instead of failing each handshake.
  if (SSL_CTX_check_private_key(ctx) != 1) failTls("certificate and key");
  if (o.tickets >= 0) SSL_CTX_set_num_tickets(ctx, size_t(o.tickets));
  return ctx;
}

// Starts loadterm (beside this program unless --loadterm names it) against
// `port`; returns its process id.
pid_t startTerminals(const Options& o, int port) {
  std::string path = o.loadterm;
  if (path.empty()) {
    std::array<char, 4096> self{};
    const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
    // readlink() does not terminate its result, so the length comes from n. If it fails the path
    // stays empty and becomes plain loadterm, looked up in the current directory, since execv()
    // does not search PATH.
    path = std::string(self.data(), n > 0 ? size_t(n) : 0);
    path = path.substr(0, path.rfind('/') + 1) + "loadterm";
  }
  std::vector<std::string> args = {path,
                                   "--port", std::to_string(port),
                                   "--count", std::to_string(o.connections),
                                   "--pause-ms", std::to_string(o.terminalPauseMs),
                                   "--ramp", std::to_string(o.terminalRamp),
                                   "--max-time", std::to_string(o.maxTime + 10)};
  if (o.tls || !o.cert.empty()) args.push_back("--tls");
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The signals blocked in run() would stay blocked across fork and exec. Without this reset the
    // SIGTERM sent at the end of the run could remain pending in the terminals' process.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "loadgw: cannot run %s: %s\n", argv[0], std::strerror(errno));
    // _exit() and not exit(), so that the child neither runs the parent's exit handlers nor writes
    // out its copy of buffered output.
    _exit(127);
  }
  return pid;
}

// User and system time together. RUSAGE_SELF covers all threads of the process; RUSAGE_CHILDREN
// covers only children that have been waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads a number from /proc/self/status, where memory sizes are given in kB; 0 if the file or the
// key is missing. The colon is checked so that a key does not match a longer name beginning with
// it.
long statusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  long value = 0;
  const size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') value = std::atol(line + len + 1);
  std::fclose(f);
  return value;
}

// ---------------------------------------------------------------------------
// The report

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

double ms(double ns) { return ns / 1e6; }

// The rule behind the verdict. A late reply fails it although it is no longer counted as missing.
// PAYs cut off by the gateway's own drops do not, as the terminal is not to blame, and replies
// before the end of the pause are reported but not judged.
bool repliesSound(const Stats& s) {
  return s.missingAck == 0 && s.missingAdv == 0 && s.dupAck == 0 && s.dupAdv == 0 &&
         s.unexpectedAck == 0 && s.unexpectedAdv == 0 && s.lateAck == 0 && s.lateAdv == 0 &&
         s.closeNoAck == 0 && s.closeNoAdv == 0 && s.advBeforeAck == 0;
}

void printReport(const Report& r) {
  const Stats& s = r.s;
  const Options& o = r.o;
  std::printf("loadgw: %s, %d event-loop thread%s, mandated pause %.0f ms per reply\n",
              r.tls ? "TLS" : "plain TCP", o.threads, o.threads == 1 ? "" : "s", o.pauseMs);
  std::printf("connections: %ld accepted, %ld authenticated (%zu distinct tids, %ld again), "
              "%ld accept errors, %ld not starting with AUTH\n",
              s.accepted, s.auths, s.tids.size(), s.auths - long(s.tids.size()), s.acceptErrors,
              s.notAuthFirst);
  if (r.tls)
    std::printf("TLS: %ld handshakes, %ld failed\n", s.handshakes, s.handshakeFailures);
  if (o.connections)
    std::printf("ramp: %s: %ld of %ld terminals up %.3f s after the first connection: "
                "%.0f AUTH/s, %.0f TLS handshakes/s\n",
                r.allUp ? "all up" : "timed out", r.upAtStart, o.connections, r.rampSeconds,
                r.authRate, r.handshakeRate);
  if (o.connections && s.auths) {
    // Shares the ramp's CPU time among the handshakes or the AUTHs, whichever are more. The
    // condition above guarantees at least one AUTH, so there is no division by zero.
    const double each = r.rampCpu / double(std::max(s.handshakes, s.auths));
    std::printf("ramp CPU: %.3f s, %.3f ms per %s: %.0f per second on a core of its own\n",
                r.rampCpu, each * 1e3, r.tls ? "TLS handshake" : "connection",
                each > 0 ? 1 / each : 0);
  }
  std::printf("payments: %ld completed in %.3f s from the end of the first payment cycle: "
              "%.1f payments/s, %.0f messages/s (%ld PAY sent, %ld PAYACK, %ld PAYADV in all; "
              "%ld completed before the draining)\n",
              s.completedSteady, r.window, r.paymentRate, r.messageRate, s.paysSent, s.acks,
              s.advs, s.completedWhilePaying);
  std::printf("added latency PAY->PAYACK beyond %.0f ms: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (%" PRIu64 " payments)\n",
              o.pauseMs, ms(s.ackAdded.percentile(50)), ms(s.ackAdded.percentile(90)),
              ms(s.ackAdded.percentile(99)), ms(double(s.ackAdded.max())), s.ackAdded.count());
  std::printf("added latency PAY->PAYADV beyond %.0f ms: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (%" PRIu64 " payments)\n",
              2 * o.pauseMs, ms(s.advAdded.percentile(50)), ms(s.advAdded.percentile(90)),
              ms(s.advAdded.percentile(99)), ms(double(s.advAdded.max())), s.advAdded.count());
  std::printf("replies: missing PAYACK %ld, PAYADV %ld; duplicate PAYACK %ld, PAYADV %ld; "
              "late PAYACK %ld, PAYADV %ld; unexpected PAYACK %ld, PAYADV %ld; "
              "PAYADV before PAYACK %ld; before the pause PAYACK %ld, PAYADV %ld\n",
              s.missingAck, s.missingAdv, s.dupAck, s.dupAdv, s.lateAck, s.lateAdv,
              s.unexpectedAck, s.unexpectedAdv, s.advBeforeAck, s.earlyAck, s.earlyAdv);
  std::printf("closed by the terminal: %ld connections, leaving %ld PAY without PAYACK and "
              "%ld without PAYADV\n",
              s.closedByTerminal, s.closeNoAck, s.closeNoAdv);
  if (o.dropPerMinute > 0)
    std::printf("dropped by the gateway (%.2f %%/min, %s): %ld connections, leaving %ld PAY "
                "without PAYACK and %ld without PAYADV at the moment of the drop\n",
                o.dropPerMinute, o.dropHow.c_str(), s.dropped, s.dropNoAck, s.dropNoAdv);
  std::printf("advice results:");
  for (const auto& [result, n] : s.results) std::printf(" %s %ld", result.c_str(), n);
  std::printf("%s\n", s.results.empty() ? " none" : "");
  std::printf("other: %ld framing errors, %ld undecodable, %ld other messages, %ld STTL\n",
              s.badFraming, s.badJson, s.otherMessages, s.settlements);
  std::printf("gateway: %.3f s CPU while paying, %.1f us per payment; %ld messages in, %ld out; "
              "peak resident memory %ld kB\n",
              r.cpu, r.cpuPerPayment * 1e6, s.messagesIn, s.messagesOut, r.peakKb);
  if (o.selfTest) {
    // What one core could do if the gateway had it to itself: 50 us of CPU per payment give 20,000
    // payments a second. The factor 4 below stands for PAY, PAYACK, PAYADV and PAYADVACK.
    const double perCpu = r.cpuPerPayment > 0 ? 1 / r.cpuPerPayment : 0;
    std::printf("ceiling: %.0f payments/s = %.0f messages/s against terminals that answer "
                "%s (terminals used %.3f s CPU); on a core of its own the gateway would "
                "handle %.0f payments/s = %.0f messages/s\n",
                r.paymentRate, r.messageRate,
                o.terminalPauseMs > 0 ? "after their pauses" : "at once", r.terminalsCpu, perCpu,
                perCpu * 4);
  }
  std::printf("verdict: every PAY got exactly one PAYACK and one PAYADV with its id: %s\n",
              repliesSound(s) ? "yes" : "NO");
}

void writeJson(const Report& r, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail(path.c_str());
  const Stats& s = r.s;
  // Writes one latency object; last leaves out the comma, which JSON does not allow after the
  // final member. Both calls below have members following.
  auto latency = [&](const char* name, const Histogram& h, bool last) {
    std::fprintf(f,
                 "  \"%s\": {\"count\": %" PRIu64 ", \"p50_ms\": %.4f, \"p90_ms\": %.4f, "
                 "\"p99_ms\": %.4f, \"max_ms\": %.4f, \"mean_ms\": %.4f}%s\n",
                 name, h.count(), ms(h.percentile(50)), ms(h.percentile(90)),
                 ms(h.percentile(99)), ms(double(h.max())), ms(h.mean()), last ? "" : ",");
  };
  std::fprintf(f, "{\n");
  std::fprintf(f, "  \"tls\": %s, \"threads\": %d, \"port\": %d, \"pause_ms\": %.3f,\n",
               r.tls ? "true" : "false", r.o.threads, r.port, r.o.pauseMs);
  std::fprintf(f, "  \"self_test\": %s, \"terminal_pause_ms\": %.3f,\n",
               r.o.selfTest ? "true" : "false", r.o.terminalPauseMs);
  std::fprintf(f,
               "  \"accepted\": %ld, \"accept_errors\": %ld, \"authenticated\": %ld, "
               "\"distinct_tids\": %zu, \"not_auth_first\": %ld,\n",
               s.accepted, s.acceptErrors, s.auths, s.tids.size(), s.notAuthFirst);
  std::fprintf(f, "  \"tls_handshakes\": %ld, \"tls_handshake_failures\": %ld,\n", s.handshakes,
               s.handshakeFailures);
  std::fprintf(f,
               "  \"ramp\": {\"expected\": %ld, \"up\": %ld, \"all_up\": %s, \"seconds\": %.4f, "
               "\"auth_per_s\": %.1f, \"tls_handshakes_per_s\": %.1f, \"gateway_cpu_s\": %.4f},\n",
               r.o.connections, r.upAtStart, r.allUp ? "true" : "false", r.rampSeconds,
               r.authRate, r.handshakeRate, r.rampCpu);
  std::fprintf(f,
               "  \"payments\": {\"completed_steady\": %ld, \"window_s\": %.4f, \"per_s\": %.2f, "
               "\"completed_while_paying\": %ld, \"sent\": %ld, \"payack\": %ld, "
               "\"payadv\": %ld, \"messages_per_s\": %.1f},\n",
               s.completedSteady, r.window, r.paymentRate, s.completedWhilePaying, s.paysSent,
               s.acks, s.advs, r.messageRate);
  latency("added_payack", s.ackAdded, false);
  latency("added_payadv", s.advAdded, false);
  std::fprintf(f,
               "  \"replies\": {\"missing_payack\": %ld, \"missing_payadv\": %ld, "
               "\"duplicate_payack\": %ld, \"duplicate_payadv\": %ld, \"late_payack\": %ld, "
               "\"late_payadv\": %ld, \"unexpected_payack\": %ld, \"unexpected_payadv\": %ld, "
               "\"payadv_before_payack\": %ld, \"early_payack\": %ld, \"early_payadv\": %ld, "
               "\"sound\": %s},\n",
               s.missingAck, s.missingAdv, s.dupAck, s.dupAdv, s.lateAck, s.lateAdv,
               s.unexpectedAck, s.unexpectedAdv, s.advBeforeAck, s.earlyAck, s.earlyAdv,
               repliesSound(s) ? "true" : "false");
  std::fprintf(f,
               "  \"closed_by_terminal\": {\"connections\": %ld, \"without_payack\": %ld, "
               "\"without_payadv\": %ld},\n",
               s.closedByTerminal, s.closeNoAck, s.closeNoAdv);
  std::fprintf(f,
               "  \"dropped\": {\"per_minute_percent\": %.3f, \"connections\": %ld, "
               "\"without_payack\": %ld, \"without_payadv\": %ld},\n",
               r.o.dropPerMinute, s.dropped, s.dropNoAck, s.dropNoAdv);
  std::fprintf(f, "  \"results\": {");
  bool first = true;
  // The result texts were kept in their raw JSON form, escapes included, so they go between quotes
  // unchanged.
  for (const auto& [result, n] : s.results) {
    std::fprintf(f, "%s\"%s\": %ld", first ? "" : ", ", result.c_str(), n);
    first = false;
  }
  std::fprintf(f, "},\n");
  std::fprintf(f,
               "  \"framing_errors\": %ld, \"undecodable\": %ld, \"other_messages\": %ld, "
               "\"settlements\": %ld,\n",
               s.badFraming, s.badJson, s.otherMessages, s.settlements);
  std::fprintf(f,
               "  \"gateway\": {\"cpu_s\": %.4f, \"cpu_us_per_payment\": %.3f, "
               "\"messages_in\": %ld, \"messages_out\": %ld, \"peak_rss_kb\": %ld, "
               "\"terminals_cpu_s\": %.4f}\n",
               r.cpu, r.cpuPerPayment * 1e6, s.messagesIn, s.messagesOut, r.peakKb,
               r.terminalsCpu);
  std::fprintf(f, "}\n");
  std::fclose(f);
}

// ---------------------------------------------------------------------------
// The coordinator: moves every loop through the phases

int run(Options o) {
  // The sockets are written with MSG_NOSIGNAL already; this covers other writes too, such as
  // standard output when its reader has gone.
  signal(SIGPIPE, SIG_IGN);
  const rlim_t files = raiseFileLimit(o.connections);
  if (o.selfTest && rlim_t(o.connections) + 64 > files) {
    // Both ends live on this machine: a count beyond the limit would only
    // wait out the ramp.
    o.connections = long(files) - 64;
    std::printf("loadgw: self-test with %ld terminals, what the open-file limit allows\n",
                o.connections);
  }
  Shared shared(o);
  shared.pauseNs = int64_t(o.pauseMs * 1e6);
  shared.thinkNs = int64_t(o.thinkMs * 1e6);
  const bool tls = !o.cert.empty() || (o.selfTest && o.tls);
  if (tls) shared.tls = makeTlsContext(o);
  shared.coordinator = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

  std::vector<int> listeners = {listenOn(o.port)};
  const int port = boundPort(listeners[0]);
  // The first listener settles the port, and the others join it through SO_REUSEPORT.
  for (int i = 1; i < o.threads; ++i) listeners.push_back(listenOn(port));
  // Written once the sockets listen, so whoever finds the number in the file can connect straight
  // away.
  if (!o.portFile.empty()) {
    FILE* f = std::fopen(o.portFile.c_str(), "w");
    if (!f) fail(o.portFile.c_str());
    std::fprintf(f, "%d\n", port);
    std::fclose(f);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGCHLD);
  // Threads inherit the mask, so blocking here keeps these signals away from the loops and leaves
  // them to the signalfd, which the coordinator polls. As SIGCHLD is blocked before the fork,
  // terminals that end at once are noticed as well.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);

  std::printf("loadgw: listening on 127.0.0.1:%d (%s), %d event-loop thread%s, "
              "open-file limit %lu\n",
              port, tls ? "TLS" : "plain TCP", o.threads, o.threads == 1 ? "" : "s",
              static_cast<unsigned long>(files));
  // Standard output into a pipe is buffered; without the flush a program waiting for the port
  // would not see this line until much later.
  std::fflush(stdout);

  pid_t terminals = o.selfTest ? startTerminals(o, port) : 0;

  const int64_t started = nowNs();
  // With no number to wait for there is no ramp. The phase must be in place before the loops
  // start, because they read it on entering run() and are not woken for it.
  if (o.connections == 0) {
    shared.phase = kPaying;
    shared.phaseStart = started;
  }
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < o.threads; ++i)
    loops.push_back(std::make_unique<Loop>(shared, i, listeners[size_t(i)]));
  std::vector<std::thread> threads;
  // Started after the vector is complete: each thread refers to its element, and further growth
  // would move the elements.
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });

  // The phase is stored before the wake-up, since a loop reads it once its eventfd has fired. The
  // other order could wake a loop that still sees the old phase.
  auto enter = [&](Phase phase) {
    shared.phase = phase;
    for (auto& loop : loops) loop->wake();
  };
  const int64_t deadline = started + int64_t(o.maxTime * double(kSecond));
  int64_t settleUntil = 0, drainUntil = 0, holdUntil = 0, nextProgress = started + kSecond;
  long lastCompleted = 0, upAtStart = 0;
  const double cpuAtLaunch = cpuSeconds(RUSAGE_SELF);
  double cpuAtStart = 0, cpuAtEnd = 0, cpuAtAllUp = 0;
  bool allUp = false;
  int64_t windowStart = o.connections ? 0 : started, windowEnd = 0;
  // In the first payment cycle no payment can complete yet: the rate is
  // taken from the end of it on.
  const int64_t cycle = o.payments ? 0
                        : o.spread >= 0 ? int64_t(o.spread * double(kSecond))
                                        : 2 * shared.pauseNs + shared.thinkNs;
  // With the default pause of 100 ms and no think time the cycle is 200 ms, so the rate counts
  // from 0.2 s after the start. With --payments the cycle is 0 and the rate covers the whole run.
  if (!o.connections) shared.steadyFrom = started + cycle;
  if (!o.connections) cpuAtStart = cpuSeconds(RUSAGE_SELF);

  // The times are stored before the phase changes, because the loops use steadyFrom from the first
  // advice on.
  auto startPaying = [&](int64_t now) {
    upAtStart = shared.authenticated.load();
    windowStart = now;
    shared.steadyFrom = now + cycle;
    shared.phaseStart = now;
    cpuAtStart = cpuSeconds(RUSAGE_SELF);
    if (o.payments) std::printf("loadgw: paying %ld terminals for %ld payments\n", upAtStart,
                                o.payments);
    else std::printf("loadgw: paying %ld terminals for %.1f s\n", upAtStart, o.duration);
    std::fflush(stdout);
    enter(kPaying);
  };
  auto startDraining = [&](int64_t now) {
    // A run of a payment count ends with its last advice, not here.
    windowEnd = now;
    if (!o.payments) {
      // Stored before the loops are told to drain, so that advices arriving later are no longer
      // counted as completed while paying.
      shared.windowEnd = now;
      cpuAtEnd = cpuSeconds(RUSAGE_SELF);
    }
    drainUntil = now + int64_t(o.grace * double(kSecond));
    std::printf("loadgw: draining: waiting up to %.0f s for %ld outstanding replies\n", o.grace,
                shared.outstanding.load());
    std::fflush(stdout);
    enter(kDraining);
  };

  // Each round looks at the time and the shared counters, changes the phase if a condition is met,
  // then sleeps until the next deadline or event. Since the conditions are tested anew each round,
  // needless wake-ups do no harm.
  while (shared.phase != kDone) {
    const int64_t now = nowNs();
    const int phase = shared.phase;
    if (now >= deadline) {
      std::printf("loadgw: --max-time reached\n");
      // The run still passes through draining, so that the end of the window and the CPU time are
      // taken, but does not wait for replies; those outstanding are counted as missing when the
      // loops close.
      if (phase < kDraining) startDraining(now);
      enter(kDone);
      break;
    }
    if (phase == kRamp) {
      // Noted once: terminals that leave while settling do not take the ramp back. The settling
      // time counts from the moment the last terminal came, where a loop has stored it, and not
      // from this thread's wake-up.
      if (!allUp && shared.authenticated.load() >= o.connections) {
        allUp = true;
        const int64_t first = shared.allUpAt.load() ? shared.allUpAt.load() : now;
        cpuAtAllUp = cpuSeconds(RUSAGE_SELF);
        std::printf("loadgw: all up: %ld terminals authenticated\n", o.connections);
        std::fflush(stdout);
        settleUntil = first + int64_t(o.settle * double(kSecond));
      }
      if (allUp && now >= settleUntil) startPaying(now);
      else if (!allUp && now >= started + int64_t(o.rampTimeout * double(kSecond))) {
        std::printf("loadgw: ramp timed out: %ld of %ld terminals up\n",
                    shared.authenticated.load(), o.connections);
        startPaying(now);
      }
    } else if (phase == kPaying) {
      const bool timeUp = o.duration > 0 && now >= shared.phaseStart.load() +
                                                       int64_t(o.duration * double(kSecond));
      const bool countUp = o.payments && shared.paysSent.load() >= o.payments;
      // Whichever limit is reached first ends the paying; a duration of 0 or less disables the
      // first one.
      if (timeUp || countUp) startDraining(now);
    } else if (phase == kDraining && !holdUntil) {
      // Zero outstanding means that each PAY has been answered, timed out or gone with its
      // connection. Otherwise the grace period ends the wait, and the rest is counted as missing.
      if (shared.outstanding.load() <= 0 || now >= drainUntil) {
        if (o.hold <= 0) {
          enter(kDone);
          break;
        }
        // Holding is a second part of kDraining, marked by a non-zero holdUntil and not by a phase
        // of its own, so the loops go on answering as before.
        holdUntil = now + int64_t(o.hold * double(kSecond));
        std::printf("loadgw: drained: holding %ld connections up to %.0f s until the "
                    "terminals close them\n", shared.open.load(), o.hold);
        std::fflush(stdout);
      }
    } else if (phase == kDraining) {
      // Ends as soon as the last terminal has closed its connection, or when the time is up.
      if (shared.open.load() <= 0 || now >= holdUntil) {
        enter(kDone);
        break;
      }
    }
    if (o.progress && now >= nextProgress) {
      const long completed = shared.completed.load();
      std::fprintf(stderr, "loadgw: %6.1f s: %ld open, %ld up, %ld payments/s, %ld outstanding\n",
                   double(now - started) / 1e9, shared.open.load(), shared.authenticated.load(),
                   completed - lastCompleted, shared.outstanding.load());
      lastCompleted = completed;
      nextProgress += kSecond;
    }

    // The earliest moment at which a condition above can turn true by time alone. The count of
    // payments and the last reply are announced by notify() instead.
    int64_t next = std::min(deadline, o.progress ? nextProgress : deadline);
    if (shared.phase == kRamp)
      next = std::min(next, allUp ? settleUntil
                                  : started + int64_t(o.rampTimeout * double(kSecond)));
    if (shared.phase == kPaying && o.duration > 0)
      next = std::min(next, shared.phaseStart.load() + int64_t(o.duration * double(kSecond)));
    if (shared.phase == kDraining) next = std::min(next, holdUntil ? holdUntil : drainUntil);
    // Rounded up to whole milliseconds: with 0.3 ms left, plain division would give 0 and poll
    // would spin until the deadline. The cap of one second also bounds the delay should a change
    // of the counters come without a wake-up.
    const int waitMs = int(std::clamp<int64_t>((next - nowNs() + 999'999) / 1'000'000, 0, 1000));
    pollfd fds[2] = {{shared.coordinator, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, waitMs) < 0 && errno != EINTR) fail("poll");
    if (fds[0].revents) {
      uint64_t ignored;
      (void)!read(shared.coordinator, &ignored, sizeof ignored);
    }
    if (fds[1].revents) {
      signalfd_siginfo info{};
      // Reads until the signalfd is empty, since several different signals may be waiting.
      while (read(signalFd, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo == SIGCHLD) {
          int status = 0;
          // Without blocking, and only for the process started here. Setting terminals to 0 keeps
          // the code after the loop from waiting for it again.
          if (terminals && waitpid(terminals, &status, WNOHANG) == terminals) {
            terminals = 0;
            if (shared.phase < kDraining) {
              std::printf("loadgw: the terminals ended first (status %d)\n", status);
              startDraining(nowNs());
            }
          }
        } else if (shared.phase < kDraining) {
          std::printf("loadgw: signal %u: draining\n", info.ssi_signo);
          startDraining(nowNs());
        } else {
          enter(kDone);
        }
      }
    }
  }
  // After this no loop runs any more, so their statistics can be read without locks.
  for (auto& t : threads) t.join();
  if (!windowEnd) windowEnd = nowNs();
  // Still 0 in a run with --payments, whose last advices fall into the draining; the CPU time is
  // then taken up to the end of the loops.
  if (cpuAtEnd == 0) cpuAtEnd = cpuSeconds(RUSAGE_SELF);

  Stats total;
  for (auto& loop : loops) total.merge(loop->stats());
  for (int fd : listeners) close(fd);

  double terminalsCpu = 0;
  if (terminals) {
    // The terminals see every connection closed and end by themselves.
    int status = 0;
    // Up to 100 waits of 0.1 s, so ten seconds, before the terminals are told to end. If they were
    // collected in this loop, the next waitpid() returns -1 and not 0, and no signal is sent to a
    // process number that is no longer theirs.
    for (int i = 0; i < 100 && waitpid(terminals, &status, WNOHANG) == 0; ++i) usleep(100'000);
    if (waitpid(terminals, &status, WNOHANG) == 0) {
      kill(terminals, SIGTERM);
      waitpid(terminals, &status, 0);
    }
  }
  // Must follow the waiting, as the system adds a child's CPU time only once it has been
  // collected.
  if (o.selfTest) terminalsCpu = cpuSeconds(RUSAGE_CHILDREN);

  Report r{o, total, tls, port};
  r.allUp = allUp;
  r.upAtStart = upAtStart;
  if (o.connections && total.firstAccept) {
    // A ramp that timed out ends with its last AUTH, not with the timeout.
    const int64_t upAt = shared.allUpAt.load() ? shared.allUpAt.load()
                         : total.lastRampAuth ? total.lastRampAuth
                                              : windowStart;
    r.rampSeconds = double(upAt - total.firstAccept) / 1e9;
    if (r.rampSeconds > 0) {
      // Handshakes after the ramp, such as those of reconnecting terminals, would inflate the
      // rate, so just those up to upAt count.
      const long handshakes = std::count_if(total.handshakeTimes.begin(),
                                            total.handshakeTimes.end(),
                                            [&](int64_t t) { return t <= upAt; });
      r.handshakeRate = double(handshakes) / r.rampSeconds;
      r.authRate = double(r.upAtStart ? r.upAtStart : o.connections) / r.rampSeconds;
    }
  }
  const int64_t end = o.payments && total.lastCompletion ? total.lastCompletion : windowEnd;
  const int64_t from = windowStart ? windowStart + cycle : 0;
  // For example, paying from second 0 with a cycle of 0.2 s and draining at second 10 gives a
  // window of 9.8 s; 98,000 steady completions are then 10,000 payments and 40,000 messages a
  // second. A run shorter than its first cycle gets 0, and the rates stay 0.
  r.window = from && end > from ? double(end - from) / 1e9 : 0;
  if (r.window > 0) {
    r.paymentRate = double(total.completedSteady) / r.window;
    r.messageRate = r.paymentRate * 4;
  }
  r.cpu = cpuAtEnd - cpuAtStart;
  // From the launch of the loops until all terminals were up, or until the paying began if the
  // ramp timed out.
  r.rampCpu = (cpuAtAllUp ? cpuAtAllUp : cpuAtStart) - cpuAtLaunch;
  // Divided by the payments of the whole paying phase and not by the steady ones, because the CPU
  // time includes the first cycle too.
  if (total.completedWhilePaying)
    r.cpuPerPayment = r.cpu / double(total.completedWhilePaying);
  r.terminalsCpu = terminalsCpu;
  r.peakKb = statusKb("VmHWM");
  printReport(r);
  if (!o.json.empty()) writeJson(r, o.json);
  if (shared.tls) SSL_CTX_free(shared.tls);
  // The status is 0 whatever the verdict; a caller that needs it reads the verdict line or the
  // sound member of the JSON.
  return 0;
}

}  // namespace
}  // namespace loadgw

int main(int argc, char** argv) {
  return loadgw::run(loadgw::parseOptions(argc, argv));
}
