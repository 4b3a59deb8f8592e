// Whole sessions over a script of bytes and a virtual clock: for each
// exchange, the exact bytes written, the pauses between them and the lines
// printed. Every case runs twice: with each operation finishing at once, as
// the blocking driver does, and with each suspending the session until the
// test's loop resumes it, as an event loop does.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "advice.h"
#include "session.h"
#include "session_script.h"

namespace tavrin {
namespace {

using testing::ScriptedIo;

// The acknowledgement expected for a request: ack("PAYACK", "p1") is the PAYACK of payment p1.
// Field order matters, since the written bytes are compared as text.
std::string ack(const std::string& type, const std::string& id) {
  return R"({"type":")" + type + R"(","id":")" + id + R"(","response":"RECEIVED"})";
}

// Matches the Tid, Mid and Token that Exchanges puts in its config; change them together.
const std::string kAuth = R"({"type":"AUTH","tid":"T1","mid":"M1","token":"tok"})";
const std::string kAuthTrace = "Sending auth message\nSent auth message\n";
// A retrieval reference code drawn from the scripted value 5.
const std::string kRrc = "100000000005";

// The full PAYADV of payment `id` of `amount` (the total, tip included).
std::string payAdvice(const std::string& id, const std::string& tip, const std::string& total,
                      const std::string& authCode) {
  // The pan, tid and mid here and the batch below are the config values of Exchanges. The date is
  // that of virtual time zero: the short pauses before an advice add up to less than a second, so
  // the calendar time has not moved on.
  return R"({"id":")" + id + R"(","type":"PAYADV","result":"SUCCESS","tid":"T1","mid":"M1",)"
         R"("pan":"4111","authcode":")" + authCode + R"(","tip":")" + tip +
         R"(","authdatetime":")" + formatAuthDateTime(ScriptedIo::kEpoch) +
         R"(","authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA","rrc":")" +
         kRrc + R"(","transactiontype":"PURCHASE","amount":")" + total +
         R"(","batch":"7","responsecode":"000"})";
}

// The lines printed for one message sent. With `print`, the JSON appears between them; among the
// cases below only PAYADV does this.
std::string sent(const std::string& type, const std::string& json, bool print) {
  return "Sending " + type + " message\n" + (print ? type + ":  " + json + "\n" : "") + "Sent " +
         type + " message\n";
}

// A message sent: the 100 ms pause, then the bytes.
std::vector<std::string> send(const std::string& bytes) { return {"pause 100", "write " + bytes}; }

// One exchange: what the gateway sends and what the session must do in answer. Events and trace
// leave out the opening AUTH, which the test puts in front of both.
struct Case {
  const char* name;
  // Adjusts the config and arguments before the session is built; nullptr keeps the test's
  // defaults.
  std::function<void(domain::Config&, Argument&)> setup;
  std::vector<std::string> input;   // chunks the gateway sends
  std::vector<std::string> events;  // after the AUTH
  // An empty trace means "not compared" when the case has input, and "nothing beyond the AUTH's
  // lines" when it has none.
  std::string trace;                // after the AUTH's lines; log lines as "LOG text"
  SessionEnd end = SessionEnd::ClosedByGateway;
  // When set, the run must return an error with exactly this text, and `end` is not looked at.
  std::string error = {};           // the session's own error, if it fails
};

// Appends the lists in argument order, so join(send(a), send(b)) gives pause, write a, pause,
// write b.
template <class... Parts>
std::vector<std::string> join(Parts... parts) {
  std::vector<std::string> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

const std::string kPay = R"({"type":"PAY","id":"p1","amount":"10.00","tip":"1.50"})";

// A print-only message text of exactly `size` bytes, its braces included.
std::string messageOfSize(std::size_t size) {
  // Head and tail take 26 and 2 bytes, so the filler is size - 28 bytes. A smaller size would wrap
  // the unsigned subtraction.
  const std::string head = R"({"type":"PAYADVACK","id":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}
const std::string kTooLong = "LOG Error: message longer than 1 MiB\n";

// Carries its own rrc, which the refund's advice must repeat instead of drawing a new one.
const std::string kRefund = R"({"type":"REFUND","id":"r1","amount":"4.00","rrc":"123456789012"})";

// Builds the table afresh on each call. The cases cover plain exchanges, switches and config that
// change the result, scenarios, and messages at and just over the length bound.
std::vector<Case> cases() {
  const std::string payAck = ack("PAYACK", "p1");
  // The last argument is the auth code: each case runs in a new session, so its first advice has
  // code 1.
  const std::string advice = payAdvice("p1", "1.50", "11.50", "1");
  const std::string received = "Received PAY message:  " + kPay + "\n";
  // Differs from a payment's advice in more than its type: it has no tip, the rrc is the request's
  // own, and the rrc, transaction type and amount keep this order.
  const std::string refundAdvice =
      R"({"id":"r1","type":"REFUNDADV","result":"SUCCESS","tid":"T1","mid":"M1","pan":"4111",)"
      R"("authcode":"1","authdatetime":")" + formatAuthDateTime(ScriptedIo::kEpoch) +
      R"(","authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA",)"
      R"("rrc":"123456789012","transactiontype":"REFUND","amount":"4.00","batch":"7",)"
      R"("responsecode":"000"})";
  return {
      {"the gateway closes at once", nullptr, {}, {}, ""},
      {"settlement after AUTH",
       [](domain::Config&, Argument& a) { a.Sttl = true; },
       {},
       send(R"({"id":"05000000-0000-4000-8000-000000000000","type":"STTL","tid":"T1",)"
            R"("mid":"M1","batch":"7","totalamount":"50000"})"),
       "Sending SETTLEMENT message\n"
       "Sent SETTLEMENT message &{05000000-0000-4000-8000-000000000000 STTL T1 M1 7 50000}\n"},
      {"payment",
       nullptr,
       {kPay},
       join(send(payAck), send(advice)),
       received + sent("PAYACK", payAck, false) + sent("PAYADV", advice, true)},
      {"payment split over reads, a print-only message in the same read",
       nullptr,
       {kPay.substr(0, 7), kPay.substr(7) + R"({"type":"PAYADVACK","id":"p1"})"},
       join(send(payAck), send(advice)),
       received + sent("PAYACK", payAck, false) + sent("PAYADV", advice, true) +
           R"({"type":"PAYADVACK","id":"p1"})" "\n"},
      {"payment of the fail amount",
       [](domain::Config& c, Argument&) { c.FailAmount = "10.00"; },
       {kPay},
       join(send(payAck),
            send(std::regex_replace(
                std::regex_replace(advice, std::regex(R"("result":"SUCCESS")"),
                                   R"("result":"ERROR")"),
                std::regex(R"("responsecode":"000")"), R"("responsecode":"902")"))),
       ""},
      {"payment of the error amount",
       [](domain::Config& c, Argument&) { c.PosErrorAmount = "10.00"; },
       {kPay},
       join(send(payAck), send(R"({"id":"p1","type":"PAYADV","result":"ERROR"})")),
       received + sent("PAYACK", payAck, false) +
           sent("PAYADV", R"({"id":"p1","type":"PAYADV","result":"ERROR"})", true)},
      {"payment with the canceled switch",
       [](domain::Config&, Argument& a) { a.Canceled = true; },
       {kPay},
       join(send(payAck), send(R"({"id":"p1","type":"PAYADV","result":"CANCELLED"})")),
       ""},
      {"refund",
       nullptr,
       {kRefund},
       join(send(ack("REFUNDACK", "r1")), send(refundAdvice)),
       "Received REFUND message:  " + kRefund + "\n" +
           sent("REFUNDACK", ack("REFUNDACK", "r1"), false) +
           sent("REFUNDADV", refundAdvice, false)},
      {"void",
       nullptr,
       {R"({"type":"VOID","id":"v1","amount":"4.00","rrc":"1"})"},
       join(send(ack("VOIDACK", "v1")),
            send(R"({"id":"v1","type":"VOIDADV","result":"SUCCESS","tid":"T1","mid":"M1",)"
                 R"("pan":"4111","authcode":"1","authdatetime":")" +
                 formatAuthDateTime(ScriptedIo::kEpoch) +
                 R"(","authaid":"A0000000031010","entrytype":"CONTACTLESS","ips":"VISA",)"
                 R"("rrc":"1","transactiontype":"CANCEL","amount":"4.00","batch":"7",)"
                 R"("responsecode":"000"})")),
       ""},
      {"resend without resendEnabled is ignored",
       nullptr,
       {R"({"type":"RESEND","id":"s1","amount":"1.00"})"},
       {},
       ""},
      {"resend with the failed switch",
       [](domain::Config& c, Argument& a) {
         // Resends are ignored unless this is enabled, as the case before shows. With it and the
         // failed switch, the only reply is a short advice, with no acknowledgement before it.
         c.ResendEnabled = true;
         a.Failed = true;
       },
       {R"({"type":"RESEND","id":"s1","amount":"1.00"})"},
       send(R"({"id":"s1","type":"RESENDADV","result":"FAILED"})"),
       R"(Received RESEND message:  {"type":"RESEND","id":"s1","amount":"1.00"})" "\n" +
           sent("RESENDADV", R"({"id":"s1","type":"RESENDADV","result":"FAILED"})", false)},
      {"IRIS result",
       nullptr,
       {R"({"type":"IRIS","id":"i1","result":"OK"})"},
       send(R"({"type":"IRISACK","id":"i1","response":"RECEIVED"})"),
       R"(Received IRIS message:  {"type":"IRIS","id":"i1","result":"OK"})" "\n"
       "Sending IRISACK message\nSent IRISACK message\n"},
      {"scenario: no acknowledgement, a late advice",
       [](domain::Config& c, Argument&) {
         domain::Scenario rule;
         // Without the acknowledgement its 100 ms pause goes too, so the first event after the
         // AUTH is the scenario's own delay.
         rule.SendAck = false;
         // The delay comes on top of the usual 100 ms before the advice. The expected advice still
         // carries the date of virtual time zero, so the session must fix that date before it
         // waits the two seconds.
         rule.AdviceDelay = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
         c.Scenarios = {rule};
       },
       {kPay},
       join(std::vector<std::string>{"pause 2000"}, send(advice)),
       received + "Scenario 1 applies: ack none, adviceDelay 2s\n" +
           sent("PAYADV", advice, true)},
      {"scenario: the connection closed after the acknowledgement",
       [](domain::Config& c, Argument&) {
         domain::Scenario rule;
         // The input holds a second payment that must stay unanswered: after the PAYACK come the
         // close and the end of the session, with no advice for the first payment either.
         rule.DisconnectAt = domain::Disconnect::AfterAck;
         c.Scenarios = {rule};
       },
       {kPay, kPay},
       join(send(payAck), std::vector<std::string>{"close"}),
       received + "Scenario 1 applies: disconnect afterAck\n" +
           sent("PAYACK", payAck, false) +
           "LOG Scenario 1 closed the connection after the acknowledgement\n",
       SessionEnd::EndedByScenario},
      {"a message of exactly 1 MiB is taken, and so is the next",
       nullptr,
       {messageOfSize(kMaxMessageText) + kPay},
       join(send(payAck), send(advice)),
       ""},
      {"a message of exactly 1 MiB whose closing brace comes in a read of its own",
       nullptr,
       {messageOfSize(kMaxMessageText).substr(0, kMaxMessageText - 1), "}" + kPay},
       join(send(payAck), send(advice)),
       ""},
      {"a message of 1 MiB and a byte ends the session as a failed read",
       nullptr,
       {messageOfSize(kMaxMessageText + 1) + kPay},
       {},
       kTooLong,
       SessionEnd::ReadFailed},
      {"the bytes before a message's opening brace count towards its length",
       nullptr,
       {"\n" + messageOfSize(kMaxMessageText) + kPay},
       {},
       kTooLong,
       SessionEnd::ReadFailed},
      {"1 MiB without a closing brace, then the end of the stream",
       nullptr,
       {std::string(kMaxMessageText, 'x')},
       {},
       "",
       SessionEnd::ClosedByGateway},
      {"1 MiB and a byte without a closing brace ends the session as a failed read",
       nullptr,
       {R"({"type":"PAY","id":")", std::string(kMaxMessageText, 'x')},
       {},
       kTooLong,
       SessionEnd::ReadFailed},
      {"a message that is not JSON ends the session with an error",
       nullptr,
       {R"({"type":"PAY",})"},
       {},
       "",
       SessionEnd::ClosedByGateway,
       "json: parse error at line 1, column 15: syntax error while parsing object key - unexpected '}'; expected string literal"},
  };
}

// Log lines carry the wall clock's time stamp.
std::string withoutTimeStamps(const std::string& trace) {
  // Matches a stamp only at the start of the text or after a newline, and $1 puts that newline
  // back. "2024/02/12 19:32:52 Error: x" becomes "LOG Error: x", which keeps log lines distinct
  // from plain printed ones.
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(trace, stamp, "$1LOG ");
}

// The parameter is ScriptedIo's `deferred`: false finishes each operation at once, true suspends
// the session until step() resumes it.
class SessionScriptTest : public ::testing::TestWithParam<bool> {};

// Runs each case with its own config, io and session, so no state passes from one to the next. The
// case name is printed with a failure because all of them share one test.
TEST_P(SessionScriptTest, Exchanges) {
  for (const Case& c : cases()) {
    domain::Config config;
    config.Tid = "T1";
    config.Mid = "M1";
    config.Token = "tok";
    config.Card = "4111";
    config.Batch = "7";
    Argument arguments;
    if (c.setup) c.setup(config, arguments);
    ScriptedIo io;
    // Must be set before the session runs, since the io looks at it at the start of each
    // operation.
    io.deferred = GetParam();
    io.input.assign(c.input.begin(), c.input.end());
    std::string trace;
    // The first draw gives 5 and later ones 0. That 5 yields both the payment's kRrc and the
    // settlement id that begins with 05.
    Session session(config, arguments, Trace::Memory(&trace), io, testing::scriptedRandom({5}));

    Result<SessionOutcome> outcome = testing::runToEnd(io, runSession(session));

    // An undecodable message makes the run return an error, while an overlong message or a failed
    // read is still an outcome, with ReadFailed as its end.
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      EXPECT_EQ(outcome.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
      EXPECT_EQ(outcome.value().end, c.end) << c.name;
    }
    // Each session starts with the pause and the AUTH, so they are added here once and not in
    // every case.
    const std::vector<std::string> expected = join(send(kAuth), c.events);
    // Compared for failing cases too: a session that ends in an error must have written its AUTH
    // and nothing else the case does not list.
    EXPECT_EQ(io.events, expected) << c.name;
    // A case with input but no trace, such as the void, checks only its events and its end. One
    // with no input, such as the gateway closing at once, is compared even when its trace is
    // empty.
    if (!c.trace.empty() || c.input.empty()) {
      EXPECT_EQ(withoutTimeStamps(trace), kAuthTrace + c.trace) << c.name;
    }
  }
}

// A read failure ends the session; its text is logged and returned.
TEST_P(SessionScriptTest, ReadFailure) {
  domain::Config config;
  Argument arguments;
  ScriptedIo io;
  io.deferred = GetParam();
  // The input is empty, so the very first read after the AUTH reports this failure.
  io.failure = "connection reset by peer";
  std::string trace;
  Session session(config, arguments, Trace::Memory(&trace), io);
  Result<SessionOutcome> outcome = testing::runToEnd(io, runSession(session));
  // A failed read is not an error of the run: it comes back as a value, with the text in `detail`.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome.value().end, SessionEnd::ReadFailed);
  EXPECT_EQ(outcome.value().detail, "connection reset by peer");
  EXPECT_NE(withoutTimeStamps(trace).find("LOG Error: connection reset by peer\n"),
            std::string::npos);
}

// A message that never ends is read no further than the bound: the
// session keeps at most the bound and one read's buffer of it.
TEST_P(SessionScriptTest, AnEndlessMessageIsReadOnlyUpToTheBound) {
  domain::Config config;
  Argument arguments;
  ScriptedIo io;
  io.deferred = GetParam();
  // 64 chunks of 64 KiB make 4 MiB, well past the bound, so a session that read on without limit
  // would empty the input.
  const std::size_t chunk = 64 * 1024, chunks = 64;
  io.input.assign(chunks, std::string(chunk, 'x'));
  // The opening brace starts a message, and as no closing one follows, it can never be complete.
  io.input.front().front() = '{';
  std::string trace;
  Session session(config, arguments, Trace::Memory(&trace), io);
  Result<SessionOutcome> outcome = testing::runToEnd(io, runSession(session));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome.value().end, SessionEnd::ReadFailed);
  EXPECT_EQ(outcome.value().detail, "message longer than 1 MiB");
  std::size_t unread = 0;
  // Reads erase what they take from the front chunk, so a half-read chunk counts here with its
  // remaining bytes only.
  for (const std::string& left : io.input) unread += left.size();
  // The bytes read must lie above the bound, as only then is the message known to be too long, and
  // at most one 4096-byte read beyond it.
  EXPECT_LE(chunk * chunks - unread, kMaxMessageText + 4096);
  EXPECT_GT(chunk * chunks - unread, kMaxMessageText);
  EXPECT_EQ(withoutTimeStamps(trace), kAuthTrace + kTooLong);
}

// The observer hears of each request, each reply and the latency added
// beyond the pauses, which on a virtual clock is exactly nothing.
TEST_P(SessionScriptTest, ObserverCountsRequestsRepliesAndAddedLatency) {
  // Counts the calls and sums the latencies reported with replies and with handled requests into
  // one total.
  struct Counts final : SessionObserver {
    int requests = 0, replies = 0, acks = 0, scenarios = 0, handled = 0;
    std::size_t rule = 0;
    std::chrono::nanoseconds added{0};
    void requestReceived(RequestKind) override { ++requests; }
    void replySent(RequestKind, ReplyKind reply, std::chrono::nanoseconds a) override {
      ++replies;
      acks += reply == ReplyKind::Ack ? 1 : 0;
      added += a;
    }
    void scenarioApplied(RequestKind, std::size_t r) override {
      ++scenarios;
      rule = r;
    }
    void requestHandled(RequestKind, std::chrono::nanoseconds a) override {
      ++handled;
      added += a;
    }
  } counts;
  domain::Config config;
  domain::Scenario slow;
  // Only the second payment has this amount, the others being 10.00 and 4.00, so the rule must
  // apply exactly once.
  slow.Amount = "2.00";
  slow.AckDelay = {std::chrono::milliseconds(700), std::chrono::milliseconds(700)};
  config.Scenarios = {slow};
  Argument arguments;
  ScriptedIo io;
  io.deferred = GetParam();
  // All four messages arrive in one chunk. The PAYADVACK at the end is no request, so the counts
  // below stay at three.
  io.input = {kPay + R"({"type":"PAY","id":"p2","amount":"2.00"})" + kRefund +
              R"({"type":"PAYADVACK","id":"p1"})"};
  std::string trace;
  Session session(config, arguments, Trace::Memory(&trace), io);
  session.observer = &counts;
  ASSERT_TRUE(testing::runToEnd(io, runSession(session)).has_value());
  EXPECT_EQ(counts.requests, 3);
  EXPECT_EQ(counts.handled, 3);
  // Each of the three requests gets an acknowledgement and an advice. The AUTH is written as well
  // but is not reported as a reply.
  EXPECT_EQ(counts.replies, 6);
  EXPECT_EQ(counts.acks, 3);
  EXPECT_EQ(counts.scenarios, 1);
  // Rules are numbered from 1, as in the "Scenario 1 applies" line, so the first entry of
  // Scenarios is reported as 1 and not 0.
  EXPECT_EQ(counts.rule, 1u);
  // The virtual clock moves only by pauses, so anything but zero means that a pause, such as the
  // 700 ms delay, was counted as added latency.
  EXPECT_EQ(counts.added.count(), 0);
  // Seven messages are written, the AUTH and six replies, each after 100 ms. With the scenario's
  // 700 ms on top of its own reply's pause, that makes 1400 ms.
  EXPECT_EQ(io.elapsed, std::chrono::milliseconds(100 * 7 + 700));
}

// The observer hears each message with the fields the session read of it
// and its time stamp (the clock's when the driver gives none), and how the
// session ended.
TEST_P(SessionScriptTest, ObserverHearsEachMessageWithItsFieldsAndTimes) {
  // Writes each message down as a short text of its fields, so that whole exchanges can be
  // compared as lists. The four empty overrides are for events this test does not check.
  struct Heard final : SessionObserver {
    std::vector<std::string> in, out;
    // Holds the stamps of received and written messages alike, since the same check applies to
    // both.
    std::vector<std::int64_t> times;
    // Stays empty if sessionEnded is never called, which the comparison with true below would then
    // catch.
    std::optional<bool> endedByGateway;
    void requestReceived(RequestKind) override {}
    void replySent(RequestKind, ReplyKind, std::chrono::nanoseconds) override {}
    void scenarioApplied(RequestKind, std::size_t) override {}
    void requestHandled(RequestKind, std::chrono::nanoseconds) override {}
    void messageReceived(const ReceivedMessage& m) override {
      const MessageFields& f = m.fields;
      // Gives type|id|result, with "-" for a message that has no result, then a mark if it was
      // undecodable or of an unknown type. HELLO with id h becomes "HELLO|h|-|unknown".
      in.push_back(std::string(f.type) + "|" + std::string(f.id) + "|" +
                   (f.hasResult ? std::string(f.result) : "-") + (m.decoded ? "" : "|undecodable") +
                   (m.known ? "" : "|unknown"));
      times.push_back(m.at);
    }
    void messageWritten(std::string_view, const MessageFields& f, std::int64_t at) override {
      out.push_back(std::string(f.type) + "|" + std::string(f.id));
      times.push_back(at);
    }
    void sessionEnded(bool byGateway, std::int64_t) override { endedByGateway = byGateway; }
  };
  // The first value must reach the observer unchanged. Zero means that the driver gives no stamp,
  // so the session has to take the time from the clock.
  for (const std::int64_t stamp : {std::int64_t{1'700'000'000'123'456'789}, std::int64_t{0}}) {
    Heard heard;
    domain::Config config;
    Argument arguments;
    ScriptedIo io;
    io.deferred = GetParam();
    io.stamp = stamp;
    // The messages come in separate reads: a refused AUTH, an unknown type, a payment with nested
    // braces, an advice acknowledgement and broken JSON. Neither the refusal nor the unknown type
    // may stop the session, or the later ones would not be heard.
    io.input = {R"({"type":"AUTH","result":"DENIED"})", R"({"type":"HELLO","id":"h"})",
                R"({"type":"PAY","id":"n","amount":"1.00","x":{"y":[1]}})",
                R"({"type":"PAYADVACK","id":"n"})", R"({"type":})"};
    std::string trace;
    Session session(config, arguments, Trace::Memory(&trace), io);
    session.observer = &heard;
    // Taken before the run, so it is a lower bound for every stamp that comes from the clock.
    const auto before = std::chrono::system_clock::now().time_since_epoch();
    // The broken last message makes the run return an error. It is still reported to the observer,
    // as the final entry of the list below, with empty fields.
    EXPECT_FALSE(testing::runToEnd(io, runSession(session)).has_value());
    const std::vector<std::string> in = {"AUTH||DENIED", "HELLO|h|-|unknown", "PAY|n|-",
                                         "PAYADVACK|n|-", "||-|undecodable"};
    EXPECT_EQ(heard.in, in);
    // Only the payment is answered. The AUTH has no id, which leaves its text empty after the bar.
    const std::vector<std::string> out = {"AUTH|", "PAYACK|n", "PAYADV|n"};
    EXPECT_EQ(heard.out, out);
    // The session must report its end even when it fails on a message, and such an end counts as
    // the gateway's.
    EXPECT_EQ(heard.endedByGateway, true);
    for (const std::int64_t at : heard.times) {
      if (stamp != 0) {
        EXPECT_EQ(at, stamp);
      } else {
        EXPECT_GE(at, std::chrono::duration_cast<std::chrono::nanoseconds>(before).count());
      }
    }
  }
}

// Sessions on one thread read into its one read buffer: each one's
// messages after the one it is handling survive the others' reads while
// it waits, so that two sessions stepped in turn do exactly what each does
// alone.
TEST(SessionSharedBufferTest, SessionsSteppedInTurnDoWhatEachDoesAlone) {
  domain::Config config;
  config.Tid = "T1";
  config.Mid = "M1";
  Argument arguments;
  // The first session gets everything in one read, so its refund is left over while it handles the
  // payment. The second gets its refund cut after 20 bytes, so the beginning has to be kept until
  // the next read.
  const std::vector<std::string> inputs[] = {
      {kPay + R"({"type":"PAYADVACK","id":"p1"})" + kRefund},
      {R"({"type":"PAY","id":"p2","amount":"3.00"})" + kRefund.substr(0, 20),
       kRefund.substr(20) + R"({"type":"REFUNDADVACK","id":"r1"})"},
  };
  // The session and the task are optional because they are built in place later, when the io and
  // trace they refer to exist. A Run must not be moved once started.
  struct Run {
    ScriptedIo io;
    std::string trace;
    std::optional<Session> session;
    std::optional<Task<Result<SessionOutcome>>> task;
  };
  // Starts a session that runs up to its first operation and suspends there. Deferred mode is set
  // first, because otherwise start() would carry the session straight to its end and nothing could
  // be interleaved.
  const auto start = [&](Run& run, const std::vector<std::string>& input) {
    run.io.deferred = true;
    run.io.input.assign(input.begin(), input.end());
    run.session.emplace(config, arguments, Trace::Memory(&run.trace), run.io,
                        testing::scriptedRandom({5}));
    run.task.emplace(runSession(*run.session));
    run.task->start();
  };
  Run alone[2], together[2];
  for (int i = 0; i < 2; ++i) {
    start(alone[i], inputs[i]);
    // The session alone gives the reference for the comparison. step() returns false as soon as
    // nothing waits, so done() is checked afterwards.
    while (alone[i].io.step()) {}
    ASSERT_TRUE(alone[i].task->done());
  }
  for (int i = 0; i < 2; ++i) start(together[i], inputs[i]);
  // The single | evaluates both sides, so each pass steps both sessions. With || the second would
  // move only once the first had nothing left to do, and their reads would never alternate.
  while (together[0].io.step() | together[1].io.step()) {}
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(together[i].task->done()) << i;
    ASSERT_TRUE(together[i].task->result().has_value()) << i;
    // The events include the pauses, so the order and the waits must agree as well as the bytes.
    EXPECT_EQ(together[i].io.events, alone[i].io.events) << i;
    EXPECT_EQ(together[i].trace, alone[i].trace) << i;
  }
  // Both handled every request: a PAYACK and PAYADV, a REFUNDACK and
  // REFUNDADV each, beside the AUTH.
  for (const Run& run : together) {
    const auto writes = std::count_if(run.io.events.begin(), run.io.events.end(),
                                      [](const std::string& e) { return e.starts_with("write "); });
    EXPECT_EQ(writes, 5) << run.trace;
  }
}

// Runs every TEST_P above twice. The suffix names the way of driving, so a failure in only one of
// them can be told from the test's name.
INSTANTIATE_TEST_SUITE_P(Drivers, SessionScriptTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Suspending" : "Immediate";
                         });

}  // namespace
}  // namespace tavrin
