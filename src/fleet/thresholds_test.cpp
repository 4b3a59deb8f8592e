/*
 * Checks threshold expressions from text to printed verdict, and also the parsing of start times
 * and listen addresses. The threshold tests go through parseThreshold and check as a caller would,
 * against one fixed set of figures whose numbers the expected lines are worked out from. Most
 * cases are table rows that name the input and the exact text or refusal expected, so a change of
 * wording or rounding in the code needs the rows changed with it.
 */
#include "fleet/thresholds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "fleet/options.h"
#include "web/http_server.h"

namespace tavrin::fleet {
namespace {

// 1000 PAY advices of 1..1000 microseconds; no acknowledgement at all.
RunFigures figures() {
  RunFigures f;
  auto advice = std::make_unique<LatencyHistogram>();
  // add takes nanoseconds, hence the factor 1000.
  for (std::uint64_t us = 1; us <= 1000; ++us) advice->add(us * 1000);
  // Present but empty, unlike "connect", which is not in the list at all; both must come out as
  // "no samples".
  f.histograms.emplace_back("PAY.ack", LatencyHistogram().snapshot());
  f.histograms.emplace_back("PAY.advice", advice->snapshot());
  f.errors = 2;
  f.overloadedSeconds = 2.5;
  // With 40 terminals this is 7.5%, so failed<5 holds as a count while failed<5% does not.
  f.failed = 3;
  f.terminals = 40;
  // The other kinds stay at 0 from the array's initializer, which the requests.REFUND row depends
  // on.
  f.requests[static_cast<std::size_t>(RequestKind::Pay)] = 1000;
  auto payAdvice = std::make_unique<LatencyHistogram>();
  // 40 ms in nanoseconds; the rows expect it as 40ms and as 0.04s, depending on the threshold's
  // unit.
  payAdvice->add(40'000'000);
  f.histograms.emplace_back("gateway.PAYADV", payAdvice->snapshot());
  f.histograms.emplace_back("gateway.AUTH", LatencyHistogram().snapshot());
  // Together with the one Resend below this makes the 3 of gateway.checks; lateAck stays 0.
  f.gatewayChecks[static_cast<std::size_t>(GatewayCheck::Unacknowledged)] = 2;
  f.gatewayChecks[static_cast<std::size_t>(GatewayCheck::Resend)] = 1;
  return f;
}

// The expected percentiles are the histogram's own, not exact ranks: the 990th of the 1000 samples
// is 0.99 ms, yet p99 reads 0.991ms. The max<0.001s row sits right on its limit, so a strict <
// must fail.
TEST(ThresholdsTest, ChecksEachMetricAndWritesItsValueInTheThresholdsUnit) {
  struct Case {
    const char* expr;
    const char* line;
  } cases[] = {
      {"PAY.advice.p99<5ms", "threshold PAY.advice.p99<5ms: 0.991ms ok"},
      {"PAY.advice.p50 >= 0.6", "threshold PAY.advice.p50 >= 0.6: 0.502ms FAILED"},
      {"PAY.advice.p99.9<=1ms", "threshold PAY.advice.p99.9<=1ms: 0.999ms ok"},
      {"PAY.advice.max<0.001s", "threshold PAY.advice.max<0.001s: 0.001s FAILED"},
      {"PAY.advice.p90>0.0008s", "threshold PAY.advice.p90>0.0008s: 0.000901s ok"},
      {"PAY.ack.p99<1ms", "threshold PAY.ack.p99<1ms: no samples ok"},
      {"connect.p99<1ms", "threshold connect.p99<1ms: no samples ok"},
      {"errors==0", "threshold errors==0: 2 FAILED"},
      {"errors<=2", "threshold errors<=2: 2 ok"},
      {"failed<5", "threshold failed<5: 3 ok"},
      {"failed<5%", "threshold failed<5%: 7.5% FAILED"},
      {"requests.PAY>=1000", "threshold requests.PAY>=1000: 1000 ok"},
      {"requests.REFUND>0", "threshold requests.REFUND>0: 0 FAILED"},
      {"gateway.PAYADV.p99<50ms", "threshold gateway.PAYADV.p99<50ms: 40ms ok"},
      {"gateway.PAYADV.max<0.03s", "threshold gateway.PAYADV.max<0.03s: 0.04s FAILED"},
      {"gateway.AUTH.max<2s", "threshold gateway.AUTH.max<2s: no samples ok"},
      {"gateway.unacknowledged==0", "threshold gateway.unacknowledged==0: 2 FAILED"},
      {"gateway.lateAck==0", "threshold gateway.lateAck==0: 0 ok"},
      {"gateway.checks<=3", "threshold gateway.checks<=3: 3 ok"},
      {"overloaded==0", "threshold overloaded==0: 2.5s FAILED"},
      {"overloaded<10s", "threshold overloaded<10s: 2.5s ok"},
      {"overloaded<=2", "threshold overloaded<=2: 2.5s FAILED"},
  };
  const RunFigures f = figures();
  for (const Case& c : cases) {
    Result<Threshold> t = parseThreshold(c.expr);
    // Must come before value() is used. A failure ends the whole test, so the rows after it are
    // not run.
    ASSERT_TRUE(t.has_value()) << c.expr << ": " << t.error().message;
    EXPECT_EQ(check(t.value(), f).line(), c.line);
  }
}

// The rows follow the parser's stages: operator and number first, then the metric's name, then
// whether the unit fits. gateway.PAYADV<5ms is an unknown metric because a histogram needs a
// percentile, and requests.pay because names are case-sensitive.
TEST(ThresholdsTest, RefusesWhatItCannotRead) {
  struct Case {
    const char* expr;
    const char* why;
  } cases[] = {
      {"PAY.advice.p99", "not METRIC OP VALUE"},
      {"PAY.advice.p99<", "not METRIC OP VALUE"},
      {"<5ms", "not METRIC OP VALUE"},
      {"PAY.advice.p99=5ms", "not METRIC OP VALUE"},
      {"PAY.advice.p99<-5ms", "not METRIC OP VALUE"},
      {"PAY.advice.p99<5 ms", "not METRIC OP VALUE"},
      {"PAY.advice.p99<5us", "not METRIC OP VALUE"},
      {"PAY.advice.p99<.5", "not METRIC OP VALUE"},
      {"PAY.advice.p95<5ms", "unknown metric PAY.advice.p95"},
      {"PAY.reply.p99<5ms", "unknown metric PAY.reply.p99"},
      {"CARD.ack.p99<5ms", "unknown metric CARD.ack.p99"},
      {"requests.pay>1", "unknown metric requests.pay"},
      {"PAY.advice.p99<5%", "unit % does not fit PAY.advice.p99"},
      {"errors<5ms", "unit ms does not fit errors"},
      {"requests.PAY>1%", "unit % does not fit requests.PAY"},
      {"gateway.PAYACK.p99<5ms", "unknown metric gateway.PAYACK.p99"},
      {"gateway.lost==0", "unknown metric gateway.lost"},
      {"gateway.PAYADV<5ms", "unknown metric gateway.PAYADV"},
      {"gateway.refused<1ms", "unit ms does not fit gateway.refused"},
      {"overloaded<5%", "unit % does not fit overloaded"},
      {"overloaded<5ms", "unit ms does not fit overloaded"},
      {"errors<5s", "unit s does not fit errors"},
  };
  for (const Case& c : cases) {
    Result<Threshold> t = parseThreshold(c.expr);
    ASSERT_FALSE(t.has_value()) << c.expr;
    EXPECT_EQ(t.error().message, c.why) << c.expr;
  }
}

TEST(FleetLiveOptionsTest, StartAtTakesRfc3339OrSecondsSinceTheEpoch) {
  using namespace std::chrono;
  // Gives milliseconds since the epoch, or -1 for a refused text; no row expects -1, so a refusal
  // cannot pass as a time.
  const auto at = [](const char* text) {
    Result<system_clock::time_point> t = parseStartAt(text);
    return t ? duration_cast<milliseconds>(t.value().time_since_epoch()).count() : -1LL;
  };
  EXPECT_EQ(at("2026-12-16T10:00:00Z"), 1797415200000LL);
  // Lower-case t and z are accepted, and the fraction .25 adds 250 ms.
  EXPECT_EQ(at("2026-12-16t10:00:00.25z"), 1797415200250LL);
  // The offset is subtracted: 12:30 at +02:30 is 10:00 UTC, the same instant as the first row.
  // Below, 05:00 at -05:00 gives it again.
  EXPECT_EQ(at("2026-12-16T12:30:00+02:30"), 1797415200000LL);
  EXPECT_EQ(at("2026-12-16T05:00:00-05:00"), 1797415200000LL);
  EXPECT_EQ(at("1797415200"), 1797415200000LL);
  EXPECT_EQ(at("1797415200.5"), 1797415200500LL);
  // The epoch itself is a valid start, not a sign of a missing one.
  EXPECT_EQ(at("0"), 0);
  // Among the refused are a time without a zone, a day its month lacks, hour 24, a one-digit
  // offset hour, and a dot with no digits after it. Plain seconds take neither sign nor exponent.
  for (const char* bad : {"", "tomorrow", "2026-12-16", "2026-12-16T10:00:00", "2026-02-30T10:00:00Z",
                          "2026-12-16T24:00:00Z", "2026-12-16T10:00:00+2:00", "-5", "1e9",
                          "2026-12-16T10:00:00.Z"}) {
    EXPECT_FALSE(parseStartAt(bad).has_value()) << bad;
  }
}

// A bare port binds to loopback only, while a leading colon asks for all interfaces. An IPv6 host
// needs its brackets, since its own colons would blur where the port starts. Port 0 is accepted,
// 65536 is not.
TEST(FleetLiveOptionsTest, ListenAddressesDefaultToLoopbackForABarePort) {
  struct Case {
    const char* text;
    const char* bound;  // null: refused
  } cases[] = {
      {"9464", "127.0.0.1:9464"},         {":9464", "0.0.0.0:9464"},
      {"127.0.0.1:0", "127.0.0.1:0"},     {"localhost:80", "localhost:80"},
      {"[::1]:9464", "[::1]:9464"},       {"::1:9464", nullptr},
      {"127.0.0.1:65536", nullptr},       {"127.0.0.1:", nullptr},
      {"127.0.0.1:x", nullptr},           {"a b:1", nullptr},
      {"[]:1", nullptr},
  };
  for (const Case& c : cases) {
    Result<web::Endpoint> at = web::parseEndpoint(c.text);
    if (c.bound == nullptr) {
      EXPECT_FALSE(at.has_value()) << c.text;
    } else {
      // Stops the test before value() would be read from a refused endpoint.
      ASSERT_TRUE(at.has_value()) << c.text << ": " << at.error().message;
      EXPECT_EQ(at.value().text(), c.bound);
    }
  }
  EXPECT_TRUE(web::isLoopback("127.0.0.1"));
  // The whole 127 block counts as loopback, not just its first host.
  EXPECT_TRUE(web::isLoopback("127.1.2.3"));
  EXPECT_TRUE(web::isLoopback("::1"));
  // Host names are matched in any letter case.
  EXPECT_TRUE(web::isLoopback("LocalHost"));
  EXPECT_FALSE(web::isLoopback("0.0.0.0"));
  // Guards against matching by prefix: a name that merely begins like a loopback address can
  // resolve to any host.
  EXPECT_FALSE(web::isLoopback("127.0.0.1.example.net"));
  EXPECT_FALSE(web::isLoopback("10.0.0.1"));
}

}  // namespace
}  // namespace tavrin::fleet
