/*
 * Tests the fleet's report outputs: the JSON and its reader, the JUnit XML, the status line and
 * the exit status. The tests, but for the status line's, start from one hand-built report that
 * must itself pass the reader's checks, so a change to it can move expectations in several of
 * them. The reader's refusals are tested by spoiling one place in that report's own JSON and
 * looking for the message that names it.
 */
#include "fleet/report.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fleet/progress.h"

namespace tavrin::fleet {
namespace {

using nlohmann::ordered_json;

// The live histogram sits on the heap and ends here; only its plain copy goes out. Samples are
// nanoseconds.
LatencyHistogram::Snapshot snapshotOf(std::initializer_list<std::uint64_t> samples) {
  auto h = std::make_unique<LatencyHistogram>();
  for (std::uint64_t s : samples) h->add(s);
  return h->snapshot();
}

// A report of two terminals with a little of everything in it.
Report smallReport() {
  Report r;
  r.terminals = {2, 2, 0};
  r.requests[0] = {3, 6, 1, {0.25, 0.5, 0.75, 1.5}};
  r.connections[4] = 2;
  r.fullHandshakes = 2;
  r.loopLagMs = {0.01, 0.2, 3.0};
  r.overloaded = {1.25, 480.5};
  r.seconds = 12.5;
  for (const char* tid : {"T1", "T2"}) {
    TerminalRow& t = r.perTerminal.emplace_back();
    t.tid = tid;
    t.connectedSeconds = 12.25;
    t.connections = 1;
    t.requests[0] = 1;
    t.ended = "closed by gateway";
  }
  // The first two samples are 1 ns apart and fall in one bucket, the third in another, so three
  // samples give two bounds and two counts.
  r.histograms[0] = snapshotOf({1'000'000, 1'000'001, 3'000'000});
  r.histograms[kReplyHistograms] = snapshotOf({400'000, 2'500'000});
  r.gateway.ackTimeoutSeconds = 5;
  r.gateway.histograms[static_cast<std::size_t>(Exchange::PayAdvice)] =
      snapshotOf({20'000'000, 21'000'000});
  r.gateway.histograms[kRecoveryHistogram] = snapshotOf({1'500'000'000});
  r.gateway.checks[static_cast<std::size_t>(GatewayCheck::Refused)] = 2;
  r.gateway.checks[static_cast<std::size_t>(GatewayCheck::Resend)] = 1;
  r.gateway.refused = {{"DECLINED", 2}};
  r.gateway.pendingAtEnd = 1;
  // One example has a message and no time of its own, the next a time and no message, so both
  // optional members are written present and absent.
  r.gateway.examples.push_back({GatewayCheck::Refused, "T1", "p-1", 1.25, std::nullopt,
                                R"({"type":"PAYADVACK","id":"p-1","result":"DECLINED"})"});
  r.gateway.examples.push_back({GatewayCheck::Resend, "T2", "p-7", 3.5, 1.5, std::nullopt});
  SeriesEntry& e = r.series.emplace_back();
  e.t = 10;
  e.terminals = {0, 0, 2, 0};
  e.requests[0] = 0.25;
  e.latency[0] = std::array<double, 3>{1.0, 2.0, 3.0};
  e.cpu = 0.125;
  e.rss = 1 << 20;
  e.gateway.reply[static_cast<std::size_t>(Exchange::PayAdvice)] = std::array<double, 3>{20, 21, 21};
  e.gateway.checks[static_cast<std::size_t>(GatewayCheck::Refused)] = 2;
  e.gateway.pending = 3;
  // ok is left at its default, which counts as passed: the exit status test gets 0 from this
  // report before it sets ok to false.
  Verdict& v = r.thresholds.emplace_back();
  v.expr = "errors == 0";
  v.value = 0;
  return r;
}

TEST(ReportJson, ReadsBackToTheSameReport) {
  const std::string text = reportJson(smallReport());
  Result<Report> read = readReport("pod.json", text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(reportJson(read.value()), text);
  EXPECT_EQ(read.value().histograms[0].counts, smallReport().histograms[0].counts);
  // 1'000'000 + 1'000'001 + 3'000'000: the last digit shows that the sum went through the text
  // exactly and was not worked out again from bucket bounds.
  EXPECT_EQ(read.value().histograms[0].sum, 5'000'001u);

  // In a pod's log, between the lines report-to-log prints around it.
  const std::string log = "summary\n-----BEGIN REPORT-----\n" + text + "-----END REPORT-----\n";
  read = readReport("pod.log", log);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(reportJson(read.value()), text);
}

// A report's text with one member replaced; `raw` goes in as written.
std::string edited(const std::string& path, const std::string& raw) {
  ordered_json report = ordered_json::parse(reportJson(smallReport()));
  const ordered_json::json_pointer pointer(path);
  // A quoted placeholder goes in first because raw need not be JSON: NaN, 1e999 or a broken UTF-8
  // byte could not be stored as such. Where the path's last member does not exist, as in
  // /requests/CASH, the pointer creates it, which is how unknown members get in.
  report[pointer] = "@EDIT@";
  std::string text = report.dump();
  // 8 is the placeholder's six characters and its two quotes, so raw must bring its own quotes to
  // be a text.
  return text.replace(text.find("\"@EDIT@\""), 8, raw);
}

TEST(ReportRead, RefusesWhatTheFleetDoesNotWriteNamingTheMember) {
  struct Case {
    std::string text;
    std::string message;  // after "pod-1.json: "
  };
  // Far deeper than the 16 levels the reader allows: it must stop with a message, where recursing
  // through 100,000 lists could run out of stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Some cases break the JSON or a member's type or range, others make figures contradict each
  // other. PAY.ack holds three samples, so a count of 4 is not the sum of its counts; 0.001003519
  // is the bound of the bucket holding the 1'000'000 ns sample, so as le[1] it only equals le[0]
  // and is refused. The deep list comes twice because a case looks for one piece of the message:
  // the path, then the reason.
  const Case cases[] = {
      {edited("/perTerminal/1/tid", "[\"T2\"]"), "perTerminal[1].tid: not a text"},
      {edited("/perTerminal", "7"), "perTerminal: not a list"},
      {edited("/requests", "[]"), "requests: not an object"},
      {edited("/histograms/PAY.ack/le/0", "Infinity"),
       "histograms.PAY.ack.le[0]: parse error at line 1"},
      {edited("/terminals/failed", "NaN"), "terminals.failed: parse error"},
      {edited("/errors", "1e999"), "errors: number overflow parsing '1e999'"},
      {edited("/perTerminal/0/ended", "\"closed \xff\""), "perTerminal[0].ended: "},
      {edited("/perTerminal/0/ended", "\"closed \xc3\""), "ill-formed UTF-8 byte"},
      {edited("/series/0/latency", deep), "series[0].latency[0][0][0]"},
      {edited("/series/0/latency", deep), "nested deeper than 16 levels"},
      {edited("/terminals/failed", "-1"), "terminals.failed: not a count"},
      {edited("/terminals/failed", "1.5"), "terminals.failed: not a count"},
      {edited("/terminals/failed", "true"), "terminals.failed: not a count"},
      {edited("/seconds", "-2"), "seconds: not a number from 0"},
      {edited("/overloaded/seconds", "-1"), "overloaded.seconds: not a number from 0"},
      {edited("/overloaded", "{\"seconds\":0}"), "overloaded.rampRate: missing"},
      {edited("/overloaded/held", "1"), "overloaded.held: not a member"},
      {edited("/terminals/total", "3"), "perTerminal: lists 2 terminals, terminals.total 3"},
      {edited("/terminals/failed", "5"), "terminals: more connected or failed than in all"},
      {edited("/requests/CASH", "{}"), "requests.CASH: not a member of a fleet's report"},
      {edited("/connections/tlsFailure", "0"), "connections.tlsFailure: not a member"},
      {edited("/histograms/PAY.ack/counts", "[1,2,3]"), "histograms.PAY.ack.counts: not as long as le"},
      {edited("/histograms/PAY.ack/le/0", "0.001"), "histograms.PAY.ack.le[0]: not a bucket's bound"},
      {edited("/histograms/PAY.ack/le/1", "0.001003519"),
       "histograms.PAY.ack.le[1]: not above the bound before"},
      {edited("/histograms/PAY.ack/count", "4"), "histograms.PAY.ack.count: not the sum of counts"},
      {edited("/histograms/PAY.ack/counts/0", "-2"), "histograms.PAY.ack.counts[0]: not a count"},
      {edited("/histograms/connect", "[]"), "histograms.connect: not an object"},
      {edited("/histograms/PAY.ack/unit", "\"ms\""), "histograms.PAY.ack.unit: not \"s\""},
      {edited("/latencyMs/PAY.ack/p99", "\"3\""), "latencyMs.PAY.ack.p99: not a number or null"},
      {edited("/series/0/terminals/waiting", "null"), "series[0].terminals.waiting: not a count"},
      {edited("/thresholds/0/ok", "1"), "thresholds[0].ok: not true or false"},
      {edited("/shards", "{}"), "shards: not a list"},
      {edited("/shards", "[{\"source\":\"a\"}]"), "shards[0].terminals: missing"},
      {"[1, 2]", "no report in it (not a JSON object)"},
      {"summary table\nreport-to-log: tavrin-fleet wrote no report\n", "no report in it (parse error"},
      {"-----BEGIN REPORT-----\n{}\n", "the report has no end line"},
      {"-----BEGIN REPORT-----\n-----BEGIN REPORT-----\n", "more than one report"},
      {edited("/gateway/checks/lost", "0"), "gateway.checks.lost: not a member"},
      {edited("/gateway/checks/refused", "-1"), "gateway.checks.refused: not a count"},
      {edited("/gateway/histograms/PAYADV/count", "7"), "gateway.histograms.PAYADV.count: not the sum"},
      {edited("/gateway/replyMs/CARD", "{}"), "gateway.replyMs.CARD: not a member"},
      {edited("/gateway/refused/DECLINED", "\"2\""), "gateway.refused.DECLINED: not a count"},
      {edited("/gateway/examples/0/check", "\"lost\""), "gateway.examples[0].check: not a gateway check"},
      {edited("/gateway/examples/1/message", "3"), "gateway.examples[1].message: not a text"},
      {edited("/series/0/gateway/pending", "null"), "series[0].gateway.pending: not a count"},
      {edited("/series/0/gateway/reply/AUTH", "{\"p50\":1}"), "series[0].gateway.reply.AUTH.p90: missing"},
  };
  for (const Case& c : cases) {
    const Result<Report> read = readReport("pod-1.json", c.text);
    ASSERT_FALSE(read.has_value()) << c.message;
    EXPECT_TRUE(read.error().message.starts_with("pod-1.json: ")) << read.error().message;
    EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
  }
  ordered_json whole = ordered_json::parse(reportJson(smallReport()));
  // Walks the members the writer itself puts out, so a new top-level member is required of the
  // reader without a case of its own. Erasing happens on a copy, to leave the loop's object alone.
  for (const auto& [member, _] : whole.items()) {
    ordered_json without = whole;
    without.erase(member);
    const Result<Report> read = readReport("pod-1.json", without.dump());
    ASSERT_FALSE(read.has_value()) << member;
    EXPECT_EQ(read.error().message, "pod-1.json: " + member + ": missing");
  }
}

TEST(JunitXml, ACaseForEachThresholdAndCheckFailuresCarryFigureAndExamples) {
  Report r = smallReport();
  r.thresholds.push_back({"gateway.PAYADV.p99<10ms", 21.0, false, "21ms"});
  // Markup characters become entities, but XML 1.0 allows the byte 0x01 in no form, so it has to
  // be replaced: EF BF BD below is U+FFFD in UTF-8.
  r.gateway.examples[0].message = "{\"result\":\"<&>\x01\"}";
  const std::string xml = junitXml(r);
  // 12 cases are the 2 thresholds and 10 gateway checks. 3 failures are the failed threshold and
  // the two checks above zero, refused and resend; refused fails once though its figure is 2.
  EXPECT_NE(xml.find(R"(<testsuites name="tavrin-fleet" tests="12" failures="3">)"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find(R"(<testsuite name="thresholds" tests="2" failures="1" errors="0">)"),
            std::string::npos);
  EXPECT_NE(xml.find(R"(<testcase classname="tavrin-fleet.thresholds" name="errors == 0" time="0"/>)"),
            std::string::npos);
  EXPECT_NE(xml.find(R"(<failure message="threshold gateway.PAYADV.p99&lt;10ms: 21ms FAILED")"),
            std::string::npos);
  EXPECT_NE(xml.find(R"(<testcase classname="tavrin-fleet.gateway" name="unacknowledged" time="0"/>)"),
            std::string::npos);
  EXPECT_NE(xml.find("<failure message=\"gateway.refused: 2\" type=\"gateway\">count: 2\n"
                     "result DECLINED: 2\nexample: tid T1, id p-1, at 1.250 s: "
                     "{&quot;result&quot;:&quot;&lt;&amp;&gt;\xEF\xBF\xBD&quot;}\n</failure>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("example: tid T2, id p-7, at 3.500 s, after 1.500 s\n"), std::string::npos);
}

TEST(StatusLine, CountsEveryStateOnceAddingUpToTheFleet) {
  Sample before, now;
  // Two seconds apart, so the differences are halved: 10 requests show as 5 a second and 20
  // replies as 10. errors is printed as a count, not a rate.
  now.at = before.at + std::chrono::seconds(2);
  now.states = {3, 2, 1, 4};  // waiting, connecting, up, down
  now.kinds[0].requests = 10;
  now.kinds[0].replies = 20;
  now.errors = 1;
  // The line puts up first, unlike the states array; its numbers add up to 10 terminals. Latencies
  // without samples print as 0.00.
  EXPECT_EQ(statusLine(before, now),
            "terminals: 1 up, 2 connecting, 3 waiting, 4 down | requests/s: PAY 5 REFUND 0 "
            "VOID 0 RESEND 0 IRIS 0 | replies/s 10 | added p50 0.00 ms p99 0.00 ms | errors 1");
}

TEST(ExitStatus, AFailedTerminalBeforeAFailedThreshold) {
  Report r = smallReport();
  EXPECT_EQ(exitStatus(r), 0);
  r.thresholds[0].ok = false;
  EXPECT_EQ(exitStatus(r), 3);
  // The threshold is still failed here, so 1 in place of 3 shows that the terminal wins.
  r.terminals.failed = 1;
  EXPECT_EQ(exitStatus(r), 1);
}

}  // namespace
}  // namespace tavrin::fleet
