/*
 * Plays short scripts of sent and received messages into a GatewayJudge and compares what it
 * reports with the expected lists. The times are arguments, not readings of a clock, so a script
 * can span seconds without waiting. The fixture turns each step into a call on the judge, and the
 * recorder passed along turns the callbacks into strings and running sums. The parameterised test
 * reads its steps from text, while the others call the fixture's helpers directly to reach the
 * limits of the judge's tables.
 */
#include "gateway_checks.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// Scripts count in milliseconds and the judge in nanoseconds: a step at 12 is handed over as
// 12,000,000.
constexpr std::int64_t kMs = 1'000'000;

// What a judge reported, in a form a test compares.
struct Recorded final : GatewayVerdicts {
  std::vector<std::pair<std::string, std::int64_t>> replies;  // histogram name, ns
  std::vector<std::string> findings;  // "check id [nanos] [result]"
  std::int64_t pending = 0;
  std::uint64_t notJudgedCount = 0;

  void replied(std::size_t h, std::int64_t nanos) override {
    replies.emplace_back(std::string(kGatewayHistogramNames[h]), nanos);
  }
  // Builds one line such as "lateAck p1 2000ms". The space after the check's name is written even
  // when the id is empty, hence the expected "undecodable " with its trailing space and "refused
  // DENIED" with two. An absent time is left out, but a time of zero is printed as "0ms".
  // Fractions of a millisecond are cut off.
  void found(const GatewayFinding& f) override {
    std::string line = std::string(kGatewayCheckNames[static_cast<std::size_t>(f.check)]) + " " +
                       std::string(f.id);
    if (f.nanos) line += " " + std::to_string(*f.nanos / kMs) + "ms";
    if (!f.result.empty()) line += " " + std::string(f.result);
    findings.push_back(line);
  }
  // The judge reports changes, not totals, so the sum comes back to 0 only if each advice counted
  // in is also counted out.
  void pendingChanged(std::int64_t delta) override { pending += delta; }
  void notJudged(std::uint64_t n) override { notJudgedCount += n; }
};

// Feeds a judge a script: each step a message sent or received at a time
// in ms, or the session's end.
class GatewayJudgeTest : public ::testing::Test {
 protected:
  // With this limit an advice sent at 10 is overdue at 1500, having waited 1490 ms, and one sent
  // at 1500 is not yet overdue at 1600.
  GatewayJudge judge_{1000ms};
  Recorded out_;

  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value.
  static MessageFields fieldsOf(const std::string& text) {
    MessageFields f;
    EXPECT_TRUE(quickMessageFields(text, f)) << text;
    return f;
  }
  void sent(std::int64_t ms, const std::string& text) {
    texts_.push_back(text);
    judge_.sent(texts_.back(), fieldsOf(texts_.back()), ms * kMs, out_);
  }
  // Unlike sent, this lets decoding fail and passes the outcome on, so that a broken text reaches
  // the judge. Whether the type is known is the caller's word, not something worked out here.
  void received(std::int64_t ms, const std::string& text, bool known = true) {
    texts_.push_back(text);
    MessageFields f;
    const bool decoded = quickMessageFields(texts_.back(), f);
    judge_.received(texts_.back(), f, decoded, known, ms * kMs, out_);
  }
  // The id is written before the type here and after it in ack, so the scripts cover both orders
  // of the fields.
  void advise(std::int64_t ms, const std::string& type, const std::string& id) {
    sent(ms, R"({"id":")" + id + R"(","type":")" + type + R"(","result":"OK"})");
  }
  void ack(std::int64_t ms, const std::string& type, const std::string& id,
           const std::string& result = "OK") {
    received(ms, R"({"type":")" + type + R"(","id":")" + id + R"(","result":")" + result + "\"}");
  }

  std::vector<std::string> texts_;  // kept, as a session's buffer would be
};

TEST_F(GatewayJudgeTest, TimesEachExchangeFromItsSendingToItsReply) {
  sent(0, R"({"type":"AUTH","tid":"T1","mid":"M1","token":"s"})");
  sent(5, R"({"id":"s1","type":"STTL","tid":"T1"})");
  received(12, R"({"type":"AUTH","result":"OK"})");
  received(30, R"({"type":"STTLACK","id":"s1"})");
  advise(100, "PAYADV", "p1");
  advise(110, "REFUNDADV", "r1");
  advise(120, "VOIDADV", "v1");
  // p1 now waits under two types at once. The RESENDADVACK at 150 must settle only this one, for
  // 20 ms, and leave the PAYADV of 100 waiting until 180, for 80 ms.
  advise(130, "RESENDADV", "p1");
  EXPECT_EQ(out_.pending, 4);
  // The acks come in the reverse order of the sending, so matching the oldest waiting advice would
  // give wrong times.
  ack(150, "RESENDADVACK", "p1");
  ack(160, "VOIDADVACK", "v1");
  ack(170, "REFUNDADVACK", "r1");
  ack(180, "PAYADVACK", "p1");
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"AUTH", 12 * kMs},      {"STTL", 25 * kMs},   {"RESENDADV", 20 * kMs},
      {"VOIDADV", 40 * kMs},   {"REFUNDADV", 60 * kMs}, {"PAYADV", 80 * kMs}};
  EXPECT_EQ(out_.replies, want);
  EXPECT_TRUE(out_.findings.empty());
  EXPECT_EQ(out_.pending, 0);
  EXPECT_EQ(judge_.lastReply()[static_cast<std::size_t>(Exchange::PayAdvice)], 80 * kMs);
}

// Each case: a script after AUTH is answered, and what it finds.
struct CheckCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::vector<std::string> steps;  // "send MS TYPE ID", "ack MS TYPE ID [RESULT]", "in MS TEXT",
                                   // "withhold MS ID", "end MS gateway|terminal"
  std::vector<std::string> findings;
};

class GatewayChecksTest : public GatewayJudgeTest,
                          public ::testing::WithParamInterface<CheckCase> {};

// The AUTH exchange takes times 0 and 1, and the times in the steps count from that same zero, not
// from the step before.
TEST_P(GatewayChecksTest, FindsWhatBreaksTheExchange) {
  sent(0, R"({"type":"AUTH"})");
  received(1, R"({"type":"AUTH"})");
  for (const std::string& step : GetParam().steps) {
    std::istringstream words(step);
    std::string what, third, fourth, fifth;
    std::int64_t ms = 0;
    // Each form of step has at least these three words. For "in" the third is only the start of
    // the message, up to its first space.
    words >> what >> ms >> third;
    if (what == "send") {
      words >> fourth;
      advise(ms, third, fourth);
    } else if (what == "ack") {
      words >> fourth >> fifth;
      // A step without a result word stands for an accepted advice. An ack with no result field at
      // all has to be written as an "in" step.
      ack(ms, third, fourth, fifth.empty() ? "OK" : fifth);
    } else if (what == "in") {
      std::string rest;
      // Takes the remainder with its leading space, so joining it to the third word restores the
      // text: "{not" and " json}" give "{not json}".
      std::getline(words, rest);
      // A text with HELLO in its first word is the one kind handed over as an unknown type.
      received(ms, third + rest, third.find("HELLO") == std::string::npos);
    } else if (what == "withhold") {
      // Yields no verdict by itself; the time is used by a later RESEND, as with p2, withheld at
      // 200 and asked for at 500, which gives 300 ms.
      judge_.withheld(third, ms * kMs);
    } else if (what == "end") {
      // An end by the gateway reports each waiting advice, overdue or not; an end by the terminal
      // reports only the overdue ones. Either way a later ack finds nothing waiting, whereas
      // request ids stay remembered: b, first seen at 20, is still a repeat at 400.
      judge_.ended(third == "gateway", ms * kMs, out_);
    }
  }
  // Compares the whole list in order, so an extra finding fails the case just as a missing one
  // does.
  EXPECT_EQ(out_.findings, GetParam().findings);
}

// When the gateway closes at 50, p1 and v1 still wait: closedWithPending comes once, with the
// oldest id, then one unacknowledged for each, 50 - 10 = 40 ms and 50 - 20 = 30 ms. Repeated
// requests are matched by id alone, so a VOID can repeat a REFUND.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatewayChecksTest,
    ::testing::Values(
        CheckCase{"NoAckWithinTheTimeoutFoundByTheNextMessage",
                  {"send 10 PAYADV p1", "in 1500 {\"type\":\"PAYACK\",\"id\":\"x\"}"},
                  {"unacknowledged p1 1490ms"}},
        CheckCase{"LateAckIsAlsoUnacknowledgedOnce",
                  {"send 10 PAYADV p1", "in 1500 {\"type\":\"PAYACK\",\"id\":\"x\"}",
                   "ack 2010 PAYADVACK p1"},
                  {"unacknowledged p1 1490ms", "lateAck p1 2000ms"}},
        CheckCase{"LateAckWithoutAnEarlierLook",
                  {"send 10 PAYADV p1", "ack 2010 PAYADVACK p1"},
                  {"unacknowledged p1 2000ms", "lateAck p1 2000ms"}},
        CheckCase{"RefusedByResultValueAuthIncluded",
                  {"in 5 {\"type\":\"AUTH\",\"result\":\"DENIED\"}", "send 10 PAYADV p1",
                   "ack 20 PAYADVACK p1 DECLINED", "send 30 PAYADV p2",
                   "in 40 {\"type\":\"PAYADVACK\",\"id\":\"p2\"}"},
                  {"refused  DENIED", "duplicateAck ", "refused p1 DECLINED"}},
        CheckCase{"UnexpectedAndDuplicateAcks",
                  {"send 10 PAYADV p1", "ack 20 PAYADVACK p1", "ack 30 PAYADVACK p1",
                   "ack 40 PAYADVACK nobody", "ack 50 REFUNDADVACK p1",
                   "in 60 {\"type\":\"STTLACK\",\"id\":\"s9\"}"},
                  {"duplicateAck p1", "unexpectedAck nobody", "unexpectedAck p1",
                   "unexpectedAck s9"}},
        CheckCase{"AnAdviceSentTwiceAwaitsTwoAcks",
                  {"send 10 PAYADV p1", "send 20 PAYADV p1", "ack 30 PAYADVACK p1",
                   "ack 40 PAYADVACK p1", "ack 50 PAYADVACK p1"},
                  {"duplicateAck p1"}},
        CheckCase{"RepeatedRequestWithTheTimeSinceTheFirst",
                  {"in 10 {\"type\":\"PAY\",\"id\":\"a\"}", "in 20 {\"type\":\"REFUND\",\"id\":\"b\"}",
                   "in 250 {\"type\":\"PAY\",\"id\":\"a\"}", "end 300 gateway",
                   "in 400 {\"type\":\"VOID\",\"id\":\"b\"}"},
                  {"repeatedRequest a 240ms", "repeatedRequest b 380ms"}},
        CheckCase{"ResendWithTheTimeSinceTheAdviceAndRecoveryWhenWithheld",
                  {"send 10 PAYADV p1", "ack 15 PAYADVACK p1", "in 110 {\"type\":\"RESEND\",\"id\":\"p1\"}",
                   "withhold 200 p2", "in 500 {\"type\":\"RESEND\",\"id\":\"p2\"}",
                   "in 600 {\"type\":\"RESEND\",\"id\":\"never\"}"},
                  {"resend p1 100ms", "resend p2 300ms", "resend never"}},
        CheckCase{"UndecodableAndUnknownType",
                  {"in 10 {not json}", "in 20 {\"type\":\"HELLO\",\"id\":\"h\"}"},
                  {"undecodable ", "unknownType h"}},
        CheckCase{"GatewayClosedWithPendingCountsEachWaitingAdvice",
                  {"send 10 PAYADV p1", "send 20 VOIDADV v1", "send 30 PAYADV p3",
                   "ack 40 PAYADVACK p3", "end 50 gateway"},
                  {"closedWithPending p1", "unacknowledged p1 40ms", "unacknowledged v1 30ms"}},
        CheckCase{"TerminalEndJudgesOnlyOverdueAdvices",
                  {"send 10 PAYADV p1", "send 1500 PAYADV p2", "end 1600 terminal"},
                  {"unacknowledged p1 1490ms"}},
        CheckCase{"AnAckOfAnEndedConnectionIsUnexpected",
                  {"send 10 PAYADV p1", "end 20 terminal", "ack 30 PAYADVACK p1"},
                  {"unexpectedAck p1"}}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(GatewayJudgeTest, AFullTableGivesItsOldestUp) {
  sent(0, R"({"type":"AUTH"})");
  EXPECT_EQ(judge_.inFlight().size(), 1u);  // the AUTH
  received(1, R"({"type":"AUTH"})");
  // Sends one advice more than the table holds. The last one pushes out p0, which is reported
  // after 0 ms because all were sent at 10.
  for (std::size_t i = 0; i <= GatewayJudge::kInFlight; ++i) advise(10, "PAYADV", "p" + std::to_string(i));
  EXPECT_EQ(out_.findings, std::vector<std::string>{"unacknowledged p0 0ms"});
  EXPECT_EQ(out_.pending, static_cast<std::int64_t>(GatewayJudge::kInFlight));
  ack(20, "PAYADVACK", "p0");
  EXPECT_EQ(out_.findings.back(), "unexpectedAck p0");
  const std::vector<GatewayJudge::InFlight> left = judge_.inFlight();
  ASSERT_EQ(left.size(), GatewayJudge::kInFlight);
  EXPECT_EQ(left.front().id, "p1");
  // Each advice has waited 20 ms of the 1000 allowed, so they are counted as not judged instead of
  // being found unacknowledged.
  judge_.ended(false, 30 * kMs, out_);
  EXPECT_EQ(out_.pending, 0);
  EXPECT_EQ(out_.notJudgedCount, GatewayJudge::kInFlight);
}

TEST_F(GatewayJudgeTest, RemembersOnlyTheLastRequestIds) {
  // Sends one id more than is remembered, so the last one displaces q0.
  for (std::size_t i = 0; i <= GatewayJudge::kRememberedIds; ++i) {
    received(static_cast<std::int64_t>(i), R"({"type":"PAY","id":"q)" + std::to_string(i) + "\"}");
  }
  received(100, R"({"type":"PAY","id":"q0"})");  // forgotten: taken as new
  // Taking q0 in as new can displace q1 in turn. q2, first seen at 2 ms, is still remembered: 101
  // - 2 = 99 ms.
  received(101, R"({"type":"PAY","id":"q2"})");
  EXPECT_EQ(out_.findings, std::vector<std::string>{"repeatedRequest q2 99ms"});
}

TEST_F(GatewayJudgeTest, TellsLongIdsApartBeyondWhatItKeeps) {
  // Both ids agree in their first kIdBytes bytes and differ only in the byte after them.
  const std::string stem(GatewayJudge::kIdBytes, 'x');
  advise(0, "PAYADV", stem + "1");
  advise(0, "PAYADV", stem + "2");
  ack(5, "PAYADVACK", stem + "2");
  ack(6, "PAYADVACK", stem + "1");
  EXPECT_TRUE(out_.findings.empty());
  EXPECT_EQ(out_.pending, 0);
}

}  // namespace
}  // namespace tavrin
