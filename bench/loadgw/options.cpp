/*
 * Turns the command line into an Options value in three stages: a table ties each option name to a
 * kind and a target field, one pass over the arguments writes the values, and the checks and
 * dependent defaults follow once all are known. Bad input ends the process with status 2 and a
 * message on standard error, so a return means the checks passed. parseAckDelay is called here
 * just to refuse a bad text before any loop exists; each Loop parses the same text again for its
 * own use.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace loadgw {
namespace {

// Goes to standard output for --help and to standard error after a stray argument. Nothing ties
// this text to the option table or to the defaults in Options, so a change there has to be
// repeated here by hand.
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
      "  --drop-after-auth    drop every connection once its AUTH is answered,\n"
      "                       before any PAY (reconnection churn)\n"
      "  --no-auth-reply      do not answer AUTH with {\"type\":\"AUTH\",\"result\":\"OK\"}\n"
      "  --threads N          event-loop threads, one listener each         [1]\n"
      "  --progress           a status line on standard error every second\n"
      "  --max-time S         end after S seconds whatever happens [phases + 60]\n"
      "  --json FILE          also write the figures as JSON\n"
      "  --self-test          start loadterm against this gateway (default 1000 terminals)\n"
      "  --tls                with --self-test: TLS with a generated P-256 certificate\n"
      "  --terminal-pause-ms MS  with --self-test: the terminals' pause    [0]\n"
      "  --terminal-ramp R    with --self-test: terminals' connections per second [0: no cap]\n"
      "  --loadterm PATH      with --self-test: the terminal player [beside this program]\n"
      "faults (the report's \"faults\" says what was done):\n"
      "  --ack-delay DIST     send each advice's acknowledgement after a delay drawn from\n"
      "                       fixed:MS, uniform:LO:HI or exp:MEAN (ms)\n"
      "  --unacked F          leave the fraction F of the advices unacknowledged\n"
      "  --refused F          acknowledge the fraction F with result DECLINED\n"
      "  --repeat F           send the fraction F of the PAYs with the id of the one before\n"
      "                       (one whose advice was acknowledged)\n"
      "  --unknown-acks F     after the fraction F of the advices, acknowledge an unknown id\n"
      "  --duplicate-acks F   send the fraction F of the acknowledgements twice\n"
      "  --undecodable N      send N connections a message that is not JSON after an advice\n"
      "  --unknown-types N    send the first N connections a message of an unknown type\n",
      to);
}

// A row of the option table: the name after "--", how its value is read
// and where it goes.
struct CommandOption {
  const char* name;
  // kFlag and kNoFlag take no value: the first sets its bool to true, the second to false, as
  // --no-auth-reply does with authReply.
  enum Kind { kInt, kLong, kDouble, kText, kFlag, kNoFlag } kind;
  // Cast back according to `kind`, so the two must agree: int for kInt, long for kLong, double for
  // kDouble, std::string for kText and bool for both flags. The compiler can't notice a mismatch.
  void* target;
};

}  // namespace

Options parseOptions(int argc, char** argv) {
  // An option that isn't given leaves its field as Options initialises it.
  Options o;
  // The rows point into the local `o`, so the table is built anew for each call and is of no use
  // after it.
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
      {"drop-after-auth", CommandOption::kFlag, &o.dropAfterAuth},
      {"no-auth-reply", CommandOption::kNoFlag, &o.authReply},
      {"threads", CommandOption::kInt, &o.threads},
      {"progress", CommandOption::kFlag, &o.progress},
      {"max-time", CommandOption::kDouble, &o.maxTime},
      {"json", CommandOption::kText, &o.json},
      {"self-test", CommandOption::kFlag, &o.selfTest},
      {"loadterm", CommandOption::kText, &o.loadterm},
      {"terminal-pause-ms", CommandOption::kDouble, &o.terminalPauseMs},
      {"terminal-ramp", CommandOption::kDouble, &o.terminalRamp},
      {"ack-delay", CommandOption::kText, &o.ackDelay},
      {"unacked", CommandOption::kDouble, &o.unacked},
      {"refused", CommandOption::kDouble, &o.refused},
      {"repeat", CommandOption::kDouble, &o.repeat},
      {"unknown-acks", CommandOption::kDouble, &o.unknownAcks},
      {"duplicate-acks", CommandOption::kDouble, &o.duplicateAcks},
      {"undecodable", CommandOption::kLong, &o.undecodable},
      {"unknown-types", CommandOption::kLong, &o.unknownTypes},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Acts as soon as it is reached, so a bad argument before it still ends the run with an error
    // first.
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
    // Only the first '=' splits, so the value may contain more of them. "--ack-delay=fixed:5"
    // gives the name "ack-delay" and the value "fixed:5"; without '=' the next argument is the
    // value.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const CommandOption* option = nullptr;
    // Names must match in full; abbreviations are not accepted.
    for (const auto& s : options)
      if (arg == s.name) option = &s;
    if (!option) {
      std::fprintf(stderr, "loadgw: unknown option --%.*s\n", int(arg.size()), arg.data());
      std::exit(2);
    }
    if (option->kind == CommandOption::kFlag || option->kind == CommandOption::kNoFlag) {
      *static_cast<bool*>(option->target) = option->kind == CommandOption::kFlag;
      continue;
    }
    // hasValue and not an empty `value` decides, so "--json=" counts as given, with an empty text,
    // and does not swallow the next argument.
    if (!hasValue) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "loadgw: --%s needs a value\n", option->name);
        std::exit(2);
      }
      // Taken whatever it looks like, so a negative number such as "--spread -1" works.
      value = argv[++i];
    }
    char* end = nullptr;
    // strtol and strtod set errno when a number is out of range but never reset it, so an old
    // error would be blamed on this value.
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
        // Null marks a text value, which skips the number check below.
        end = nullptr;
    }
    // Three ways to fail: "10x" leaves `end` on the x, an empty value stops at once on the
    // terminator and would pass for 0, and "1e999" overflows, which only errno tells.
    if (end && (*end || value.empty() || errno)) {
      std::fprintf(stderr, "loadgw: --%s: not a number: %s\n", option->name, value.c_str());
      std::exit(2);
    }
  }
  // True when exactly one of the two was given.
  if (o.cert.empty() != o.key.empty()) {
    std::fprintf(stderr, "loadgw: --cert and --key go together\n");
    std::exit(2);
  }
  if (o.threads < 1 || o.threads > 64 || o.connections < 0 || o.payments < 0 ||
      (o.dropHow != "close" && o.dropHow != "reset")) {
    std::fprintf(stderr, "loadgw: a value is out of range\n");
    std::exit(2);
  }
  for (const double f : {o.unacked, o.refused, o.repeat, o.unknownAcks, o.duplicateAcks}) {
    // Written as a negated range so that "nan", which strtod accepts, is refused too: every
    // comparison with it is false.
    if (!(f >= 0 && f <= 1)) {
      std::fprintf(stderr, "loadgw: a fault's fraction is out of 0..1\n");
      std::exit(2);
    }
  }
  (void)parseAckDelay(o.ackDelay);
  // Without a positive duration or a number of payments the run would have no end of its own. Must
  // precede the maxTime sum, which uses the duration.
  if (o.duration <= 0 && o.payments == 0) o.duration = 10;
  if (o.selfTest) {
    if (o.connections == 0) o.connections = 1000;
    // The added latency is reckoned against pauseMs, so in a self-test it has to be the pause
    // loadterm's terminals make; a --pause-ms given along with --self-test is overridden.
    o.pauseMs = o.terminalPauseMs;
  }
  if (o.maxTime <= 0) {
    // Payments-only runs have no duration to add: allow ten minutes of them.
    const double paying = o.duration > 0 ? o.duration : 600;
    // The ramp counts only when there are terminals to wait for. With a ramp timeout of 300,
    // settle 1, duration 10, grace 10 and hold 0 this gives 300 + 1 + 10 + 10 + 0 + 60 = 381 s, or
    // 80 s without --connections. The self-test's default of 1,000 connections is already set by
    // now and so is included.
    o.maxTime = (o.connections ? o.rampTimeout + o.settle : 0) + paying + o.grace + o.hold + 60;
  }
  return o;
}

// Splits the text at its colons into a kind and up to two numbers, then accepts only the pairings
// of kind and count that make sense. Empty text yields a default-built AckDelay; anything
// malformed ends the process.
AckDelay parseAckDelay(const std::string& text) {
  AckDelay d;
  if (text.empty()) return d;
  const std::string::size_type colon = text.find(':');
  // Without a colon the whole text is the kind and the loop below never runs, so a bare "fixed" is
  // left with no values and refused.
  const std::string kind = text.substr(0, colon);
  double values[2] = {0, 0};
  // The number of values read so far; 3 marks the text as malformed, ends the loop and matches no
  // kind below.
  int count = 0;
  // `at` stands on the colon before the next value. For "uniform:5:20" it is 7, then 9: the first
  // round reads "5", the second "20", and with no colon left the loop ends with count 2.
  for (std::string::size_type at = colon; at != std::string::npos && count < 3;) {
    const std::string::size_type next = text.find(':', at + 1);
    const std::string part = text.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    // Refuses an empty part as in "fixed:", trailing text as in "5ms", negative numbers and NaN,
    // and a third value.
    if (part.empty() || *end || !(v >= 0) || count == 2) count = 3;
    else values[count++] = v;
    at = next;
  }
  // For uniform the low end may equal the high end but not exceed it, as
  // std::uniform_real_distribution requires where the delay is drawn.
  if (kind == "fixed" && count == 1) d = {AckDelay::kFixed, values[0], 0};
  else if (kind == "uniform" && count == 2 && values[0] <= values[1]) d = {AckDelay::kUniform, values[0], values[1]};
  else if (kind == "exp" && count == 1) d = {AckDelay::kExponential, values[0], 0};
  else {
    std::fprintf(stderr, "loadgw: --ack-delay: not fixed:MS, uniform:LO:HI or exp:MEAN: %s\n",
                 text.c_str());
    std::exit(2);
  }
  return d;
}

}  // namespace loadgw
