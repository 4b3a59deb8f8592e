/*
 * Checks the advice rules mostly through encoded JSON: a record is built, passed through one rule
 * and encoded, and the whole text is compared, so a lost, extra or reordered member fails the
 * test. Tables of cases drive the amount, card and trigger checks. The code sequence and the
 * random codes run on real sessions with a scripted transport, and the date test switches the
 * process time zone. The last test goes the other way, decoding JSON into the request records.
 */
#include "advice.h"
#include "session_script.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iris/records.h"
#include "support/json.h"
#include "transaction.h"

namespace tavrin {
namespace {

struct TotalCase {
  const char* amount;
  const char* tip;
  const char* total;
};

// A text that merely starts with a number is not cut short: "12abc" with tip "3" totals 3.00, not
// 15.00. Amount and tip fail separately, so "10" with tip "abc" still totals 10.00.
TEST(AdviceTest, TotalAmount) {
  const TotalCase cases[] = {
      {"10.5", "2", "12.50"},
      {"10", "", "10.00"},
      {"10.50", "1.50", "12.00"},
      {"12abc", "3", "3.00"},
      {"", "", "0.00"},
      {"0.125", "", "0.12"},  // exact binary value lies below the half
      {"2.675", "", "2.67"},
      {"0.375", "", "0.38"},  // exactly representable half: to even
      {"-5", "", "-5.00"},
      {"-5", "2", "-3.00"},
      {"+7", "", "7.00"},
      {"1e2", "", "100.00"},
      {"1.5E-1", "0", "0.15"},
      {"2.5e+1", "", "25.00"},
      {"5.", "", "5.00"},
      {".5", "", "0.50"},
      {"007", "", "7.00"},
      {"1000000", "0.01", "1000000.01"},
      // Not decimal notation: each counts as 0.
      {" 10", "1", "1.00"},
      {"10 ", "1", "1.00"},
      {"1 0", "1", "1.00"},
      {"0x10", "1", "1.00"},
      {"0x1p4", "1", "1.00"},
      {"inf", "1", "1.00"},
      {"-Infinity", "1", "1.00"},
      {"nan", "1", "1.00"},
      {"NaN", "1", "1.00"},
      {"1e", "1", "1.00"},
      {"1e+", "1", "1.00"},
      {"e5", "1", "1.00"},
      {".", "1", "1.00"},
      {"-", "1", "1.00"},
      {"+-1", "1", "1.00"},
      {"1,5", "1", "1.00"},
      {"1_000", "1", "1.00"},
      {"10", "abc", "10.00"},
      // Beyond the double range: counts as 0 rather than printing "inf".
      {"1e400", "1", "1.00"},
      // Too small for a double: counts as 0 too, without the text's sign.
      {"1e-400", "1", "1.00"},
      {"-1e-400", "-0", "0.00"},
  };
  // All rows share one assertion, so the failure text quotes both inputs to tell which row broke;
  // the quotes make blanks and empty texts visible.
  for (const TotalCase& c : cases) {
    EXPECT_EQ(calculateTotalAmount(c.amount, c.tip), c.total)
        << "amount=\"" << c.amount << "\" tip=\"" << c.tip << "\"";
  }
}

TEST(AdviceTest, TotalAmountOfHugeValuesStaysFixedPoint) {
  // The double nearest to 1e300 is not exactly that power of ten, so its digits are not a one and
  // 300 zeros. The test therefore checks the length and the decimals instead of the full text.
  std::string total = calculateTotalAmount("1e300", "");
  EXPECT_EQ(total.size(), 304u);  // 301 integer digits, point, 2 decimals
  EXPECT_EQ(total.substr(total.size() - 3), ".00");
}

// The first character alone decides: "34" and " 4111" contain a 4 but do not start with it, and an
// empty number falls to the second scheme.
TEST(AdviceTest, CardScheme) {
  const std::pair<const char*, const char*> cases[] = {
      {"4111111111111111", "VISA"},
      {"4", "VISA"},
      {"5555555555554444", "MASTERCARD"},
      {"", "MASTERCARD"},
      {" 4111", "MASTERCARD"},
      {"34", "MASTERCARD"},
  };
  for (const auto& [card, scheme] : cases) {
    EXPECT_EQ(cardScheme(card), scheme) << "card=\"" << card << "\"";
  }
}

// Fills every member with a non-empty value, so that encoding leaves nothing out and a rule that
// drops or changes a member shows up. The expected JSON texts below repeat these values and must
// change with them. Each call returns a fresh record that a test may modify.
Advice fullAdvice() {
  Advice a;
  a.Id = "tx-1";
  a.Type = "PAYADV";
  a.Result = "SUCCESS";
  a.Tid = "T1";
  a.Mid = "M1";
  a.Pan = "4111";
  a.AuthCode = "7";
  a.Tip = "0";
  a.Authdatetime = "20240212193252";
  a.Authaid = std::string(kAuthAid);
  a.Entrytype = std::string(kEntryType);
  a.Ips = "VISA";
  a.Rrc = "123456789012";
  a.Transactiontype = "PURCHASE";
  a.Amount = "10.00";
  a.Batch = "5";
  a.Responsecode = std::string(kResponseApproved);
  return a;
}

TEST(AdviceTest, AdviceEncodesInMemberOrder) {
  EXPECT_EQ(encode(fullAdvice()),
            R"({"id":"tx-1","type":"PAYADV","result":"SUCCESS","tid":"T1",)"
            R"("mid":"M1","pan":"4111","authcode":"7","tip":"0",)"
            R"("authdatetime":"20240212193252","authaid":"A0000000031010",)"
            R"("entrytype":"CONTACTLESS","ips":"VISA","rrc":"123456789012",)"
            R"("transactiontype":"PURCHASE","amount":"10.00","batch":"5",)"
            R"("responsecode":"000"})");
}

// Clears one of the three fixed members and four optional ones together: id stays as an empty text
// while tid, tip, rrc and batch disappear. The default record then shows the smallest possible
// encoding.
TEST(AdviceTest, AdviceOmitsEmptyMembersButNeverTheFirstThree) {
  Advice a = fullAdvice();
  a.Id.clear();
  a.Tid.clear();
  a.Tip.clear();
  a.Rrc.clear();
  a.Batch.clear();
  EXPECT_EQ(encode(a),
            R"({"id":"","type":"PAYADV","result":"SUCCESS",)"
            R"("mid":"M1","pan":"4111","authcode":"7",)"
            R"("authdatetime":"20240212193252","authaid":"A0000000031010",)"
            R"("entrytype":"CONTACTLESS","ips":"VISA",)"
            R"("transactiontype":"PURCHASE","amount":"10.00",)"
            R"("responsecode":"000"})");
  EXPECT_EQ(encode(Advice{}), R"({"id":"","type":"","result":""})");
}

// An acknowledgement keeps an empty id, where an advice would drop most empty members. The IRIS
// acknowledgement is a separate type with its own encoder, so it is checked for the same layout.
TEST(AdviceTest, AcknowledgementsWriteEveryMember) {
  EXPECT_EQ(encode(Ack{"PAYACK", "tx-1", "RECEIVED"}),
            R"({"type":"PAYACK","id":"tx-1","response":"RECEIVED"})");
  EXPECT_EQ(encode(Ack{"VOIDACK", "", "RECEIVED"}),
            R"({"type":"VOIDACK","id":"","response":"RECEIVED"})");
  EXPECT_EQ(encode(iris::IrisResultAck{"IRISACK", "", "RECEIVED"}),
            R"({"type":"IRISACK","id":"","response":"RECEIVED"})");
}

// The braces initialise members in declaration order, so reordering the struct breaks this test as
// surely as reordering the encoder. The token holds a quote to show that values are escaped;
// inside the raw literal the backslash is an actual character of the expected text.
TEST(AdviceTest, OpeningMessagesWriteEveryMemberInOrder) {
  EXPECT_EQ(encode(Auth{"AUTH", "T1", "", "t\"k"}),
            R"({"type":"AUTH","tid":"T1","mid":"","token":"t\"k"})");
  EXPECT_EQ(encode(Settlement{"u-1", "STTL", "T1", "M1", "", "50000"}),
            R"({"id":"u-1","type":"STTL","tid":"T1","mid":"M1","batch":"","totalamount":"50000"})");
}

// Holds the reduction as a function pointer, so that all three go through the same checks.
struct ReductionCase {
  Advice (*reduce)(const Advice&);
  const char* encoded;
};

TEST(AdviceTest, ReductionsKeepOnlyIdTypeAndResult) {
  const ReductionCase cases[] = {
      {convertToFailed, R"({"id":"tx-1","type":"PAYADV","result":"FAILED"})"},
      {convertToError, R"({"id":"tx-1","type":"PAYADV","result":"ERROR"})"},
      {convertToCanceled,
       R"({"id":"tx-1","type":"PAYADV","result":"CANCELLED"})"},
  };
  for (const ReductionCase& c : cases) {
    Advice failedAmount = fullAdvice();
    // Starts from a record that already carries the fail code, to prove that a reduction drops the
    // code even when an amount trigger set it first.
    failedAmount.Responsecode = std::string(kResponseFailAmount);
    EXPECT_EQ(encode(c.reduce(failedAmount)), c.encoded);
    // Chained reductions: the last one decides.
    EXPECT_EQ(encode(c.reduce(convertToFailed(convertToError(fullAdvice())))),
              c.encoded);
  }
}

struct TriggerCase {
  const char* setting;
  const char* amount;
  bool matches;
};

// Shared by both trigger tests, which must agree on what counts as a match. "1e1" and "10.00"
// equal 10 as numbers but not as texts, so neither matches, while an empty setting does match an
// empty amount.
const TriggerCase kTriggerCases[] = {
    {"10", "10", true},     {"10.00", "10", false}, {"10", "10.00", false},
    {"", "", true},         {"", "10", false},      {"10", "", false},
    {"10", " 10", false},   {"1e1", "10", false},
};

TEST(AdviceTest, FailAmountComparesTexts) {
  for (const TriggerCase& c : kTriggerCases) {
    Advice a = fullAdvice();
    applyFailAmount(a, c.setting, c.amount);
    // The expected record changes just the two members the trigger may touch; comparing the full
    // encodings proves the rest was kept.
    Advice expected = fullAdvice();
    if (c.matches) {
      expected.Result = "ERROR";
      expected.Responsecode = "902";
    }
    EXPECT_EQ(encode(a), encode(expected))
        << "setting=\"" << c.setting << "\" amount=\"" << c.amount << "\"";
  }
}

TEST(AdviceTest, ErrorAmountComparesTexts) {
  for (const TriggerCase& c : kTriggerCases) {
    Advice a = fullAdvice();
    applyErrorAmount(a, c.setting, c.amount);
    // A match must leave the reduced record, without amount or response code; a mismatch must
    // leave the advice untouched.
    std::string expected = c.matches ? encode(convertToError(fullAdvice()))
                                     : encode(fullAdvice());
    EXPECT_EQ(encode(a), expected)
        << "setting=\"" << c.setting << "\" amount=\"" << c.amount << "\"";
  }
}

// The calls are interleaved on purpose: with a counter shared between sessions, the first code of
// the second session would be 3 instead of 1.
TEST(AdviceTest, AuthCodesAreConsecutivePerSession) {
  domain::Config config;
  Argument arguments;
  testing::ScriptedIo io;
  Session one(config, arguments, Trace::File(nullptr), io);
  Session two(config, arguments, Trace::File(nullptr), io);
  EXPECT_EQ(nextAuthCode(one), 1);
  EXPECT_EQ(nextAuthCode(one), 2);
  EXPECT_EQ(nextAuthCode(two), 1);
  EXPECT_EQ(nextAuthCode(one), 3);
}

TEST(AdviceTest, RrcCodesAreTwelveDigitsSpreadOverTheRange) {
  constexpr int kDraws = 18000;
  int byLeadingDigit[10] = {};
  int byLastDigit[10] = {};
  std::set<std::string> distinct;
  domain::Config config;
  Argument arguments;
  testing::ScriptedIo io;
  Session session(config, arguments, Trace::File(nullptr), io);
  for (int i = 0; i < kDraws; ++i) {
    std::string rrc = generateRandomRrcCode(session);
    // These assertions end the test on failure, so the digit counts below never index outside
    // their ten entries or past the end of a short code.
    ASSERT_EQ(rrc.size(), 12u) << rrc;
    for (char c : rrc) ASSERT_TRUE(c >= '0' && c <= '9') << rrc;
    ++byLeadingDigit[rrc[0] - '0'];
    ++byLastDigit[rrc[11] - '0'];
    distinct.insert(rrc);
  }
  EXPECT_EQ(byLeadingDigit[0], 0);
  // 2000 expected per leading digit and 1800 per last digit; the bounds
  // lie more than eight standard deviations away.
  for (int d = 1; d <= 9; ++d) {
    EXPECT_GT(byLeadingDigit[d], 1650) << "leading digit " << d;
    EXPECT_LT(byLeadingDigit[d], 2350) << "leading digit " << d;
  }
  for (int d = 0; d <= 9; ++d) {
    EXPECT_GT(byLastDigit[d], 1470) << "last digit " << d;
    EXPECT_LT(byLastDigit[d], 2130) << "last digit " << d;
  }
  // Allows up to four repeats. With 18000 draws from 900000000000 values, about 0.0002 repeating
  // pairs are expected, so more than that points to a broken source.
  EXPECT_GT(distinct.size(), static_cast<std::size_t>(kDraws - 5));
}

// Sets TZ for the lifetime of the value and restores it afterwards, so
// the log's time stamps in other tests stay in the machine's zone.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset variable is not the same as an empty one, so the absence of an old value is
    // restored by unsetting. The final tzset makes the C library pick up the change.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// In these zone texts the sign counts hours west of UTC, so EET-2 is two hours ahead, turning
// 19:32 into 21:32, and HST10 is ten hours behind, giving 09:32.
TEST(AdviceTest, AuthDateTimeIsLocalTime) {
  const std::time_t instant = 1707766372;  // 2024-02-12 19:32:52 UTC
  const std::pair<const char*, const char*> cases[] = {
      {"UTC0", "20240212193252"},
      {"EET-2", "20240212213252"},
      {"HST10", "20240212093252"},
  };
  for (const auto& [zone, text] : cases) {
    // Scoped to one round of the loop, so the previous zone is back before the next one is set.
    ScopedTimeZone tz(zone);
    EXPECT_EQ(formatAuthDateTime(instant), text) << zone;
  }
  ScopedTimeZone tz("UTC0");
  // Zero is a real instant, the epoch, and must not be treated as a missing time.
  EXPECT_EQ(formatAuthDateTime(0), "19700101000000");
}

// The decode tables must carry every wire key of their record.
TEST(AdviceTest, RequestRecordsDecodeTheirWireKeys) {
  // Each value within a record is different, so a key wired to the wrong member shows up as a
  // mismatch.
  Initiation pay;
  ASSERT_TRUE(json::decode(
      R"({"type":"PAY","epos":"E","amount":"10","tip":"1","id":"x","result":"R"})",
      fieldsOf(pay)));
  EXPECT_EQ(pay.Type, "PAY");
  EXPECT_EQ(pay.Epos, "E");
  EXPECT_EQ(pay.Amount, "10");
  EXPECT_EQ(pay.Tip, "1");
  EXPECT_EQ(pay.Id, "x");
  EXPECT_EQ(pay.Result, "R");

  // The text carries a tip that is not checked afterwards; its presence must not make decoding
  // fail.
  RefundInitiation refund;
  ASSERT_TRUE(json::decode(
      R"({"type":"REFUND","epos":"E","amount":"10","rrc":"123","id":"x","result":"R","tip":"9"})",
      fieldsOf(refund)));
  EXPECT_EQ(refund.Type, "REFUND");
  EXPECT_EQ(refund.Epos, "E");
  EXPECT_EQ(refund.Amount, "10");
  EXPECT_EQ(refund.Rrc, "123");
  EXPECT_EQ(refund.Id, "x");
  EXPECT_EQ(refund.Result, "R");

  iris::IrisResult result;
  ASSERT_TRUE(json::decode(
      R"({"type":"IRIS","id":"x","result":"OK","tid":"T","amount":"5","tip":"1","batch":"3"})",
      iris::fieldsOf(result)));
  EXPECT_EQ(result.Type, "IRIS");
  EXPECT_EQ(result.Id, "x");
  EXPECT_EQ(result.Result, "OK");
  EXPECT_EQ(result.Tid, "T");
  EXPECT_EQ(result.Amount, "5");
  EXPECT_EQ(result.Tip, "1");
  EXPECT_EQ(result.Batch, "3");
}

}  // namespace
}  // namespace tavrin
