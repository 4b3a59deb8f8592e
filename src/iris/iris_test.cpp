/*
 * Checks the IRIS helpers, mostly through tables of inputs and expected results: token extraction,
 * Base64, amounts, expiry times and the printed instructions. The request tests need no server,
 * since they expect either a rejected request or a refused connection on loopback port 1. The
 * expiry tests change the process-wide TZ variable, so they share a fixture that restores it after
 * each test. Log lines go through the one `console` trace, whose output the mismatch test captures
 * from stderr.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "iris/backoffice.h"
#include "iris/expiry.h"
#include "iris/initiation.h"

namespace tavrin::iris {
namespace {

using namespace backoffice;

// Log lines of the code under test go where the program's would.
Trace console = Trace::Console();

// ---------------------------------------------------------------------------
// Back-office helpers: token markers, path segments, Base64, request checks.

struct TokenCase {
  const char* name;
  // A std::string, so that a page can hold a NUL byte; the row that has one passes its length, 25,
  // explicitly.
  std::string page;
  std::optional<std::string> token;  // nullopt: "Token not found"
};

TEST(BackOfficeTest, ExtractAuthToken) {
  // Only a quote followed directly by a semicolon ends a token, so `a"b" c";` yields `a"b" c`. The
  // row with its closer before the opener would catch a search for the closer that starts at the
  // top of the page.
  const TokenCase cases[] = {
      {"plain", "<script>window.authToken = \"abc.DEF-123\";</script>",
       "abc.DEF-123"},
      {"empty token", "window.authToken = \"\";", ""},
      {"two openers: first opener, first closer after it",
       "window.authToken = \"one window.authToken = \"two\"; x\";",
       "one window.authToken = \"two"},
      {"quote inside kept", "window.authToken = \"a\"b\" c\";", "a\"b\" c"},
      {"blanks and escapes kept", "window.authToken = \" a\\u0022b \";",
       " a\\u0022b "},
      {"bytes as they are", std::string("window.authToken = \"\xff\0\xfe\";", 25),
       std::string("\xff\0\xfe", 3)},
      {"no blanks around =", "window.authToken=\"abc\";", std::nullopt},
      {"single quotes", "window.authToken = 'abc';", std::nullopt},
      {"no closing marker", "window.authToken = \"abc\"\n", std::nullopt},
      {"closing marker only before the opener",
       "\"; window.authToken = \"abc", std::nullopt},
      {"other case", "Window.AuthToken = \"abc\";", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const TokenCase& c : cases) {
    // Names the table row in failures reported from this iteration.
    SCOPED_TRACE(c.name);
    Result<std::string> token = extractAuthToken(c.page);
    if (c.token) {
      // ASSERT leaves the test at once, so value() is not reached on an error; the streamed text
      // is evaluated only when the assertion fails.
      ASSERT_TRUE(token.has_value()) << token.error().message;
      EXPECT_EQ(token.value(), *c.token);
    } else {
      ASSERT_FALSE(token.has_value()) << token.value();
      EXPECT_EQ(token.error().message, "Token not found");
    }
  }
}

TEST(BackOfficeTest, Base64) {
  // One leftover byte needs two padding signs and two leftover bytes need one, hence the rows of
  // growing length. The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which spell
  // "+/+/"; they would also expose sign extension of a char above 0x7f.
  const struct {
    std::string bytes;
    const char* encoded;
  } cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The last two letters of the alphabet and bytes above 0x7f.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
      {"T0001:s3cr\xc3\xa9t", "VDAwMDE6czNjcsOpdA=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.encoded) << c.bytes;
  }
}

TEST(BackOfficeTest, RejectsUrlsWithoutHttpScheme) {
  const struct {
    const char* apiUrl;
    const char* error;
  } cases[] = {
      {"", "unsupported protocol scheme \"\""},
      {"127.0.0.1:8080", "unsupported protocol scheme \"\""},
      {"//127.0.0.1", "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1", "unsupported protocol scheme \"ftp\""},
      {"file:///etc", "unsupported protocol scheme \"file\""},
      {"httpx://127.0.0.1", "unsupported protocol scheme \"httpx\""},
  };
  for (const auto& c : cases) {
    BackOfficeRequest request{"GET", "/webview/preload-transactions",
                              "Basic eDp5", "", false};
    Result<std::string> body = backOfficeRequest(c.apiUrl, request);
    ASSERT_FALSE(body.has_value()) << c.apiUrl;
    EXPECT_EQ(body.error().message, c.error) << c.apiUrl;
  }
}

TEST(BackOfficeTest, RejectsLineBreaksInAuthorization) {
  // A CR LF would start a new header line and a NUL would cut the value short in a C string. The
  // second token gives its length because the literal would otherwise end at the NUL.
  for (const std::string& token :
       {std::string("a\r\nX-Injected: 1"), std::string("a\0b", 3)}) {
    BackOfficeRequest request{"GET", "/x", "Bearer " + token, "", false};
    Result<std::string> body =
        backOfficeRequest("http://127.0.0.1:1", request);
    ASSERT_FALSE(body.has_value());
    // A refused connection would also be a failure, so the message must name the header to show
    // that the value itself was rejected.
    EXPECT_NE(body.error().message.find("Authorization"), std::string::npos)
        << body.error().message;
  }
}

// Port 1 on loopback refuses; the scheme is matched without regard to case,
// and the failure carries the client's own description.
TEST(BackOfficeTest, ExchangeFailureIsReported) {
  BackOfficeRequest request{"POST", "/internal-api/iris/initiate", "Bearer t",
                            "{}", true};
  Result<std::string> body = backOfficeRequest("HtTp://127.0.0.1:1", request);
  ASSERT_FALSE(body.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message free.
  EXPECT_EQ(body.error().message.rfind("Couldn't connect to server", 0), 0u)
      << body.error().message;
}

// The deferred preload request runs on its own thread while the main task
// may make one: each thread must get a client of its own.
TEST(BackOfficeTest, RequestsFromSeveralThreadsAtOnce) {
  // Sized before the threads start and not resized afterwards, so the references they hold stay
  // valid. Each thread writes only its own string, which needs no lock.
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (std::string& error : errors) {
    threads.emplace_back([&error] {
      for (int i = 0; i < 5; ++i) {
        BackOfficeRequest request{"POST", "/x", "Bearer t", "", false};
        Result<std::string> body =
            backOfficeRequest("http://127.0.0.1:1", request);
        // An unexpected success is stored as text without the expected prefix, so the check after
        // the join reports it.
        error = body ? "no failure" : body.error().message;
      }
      // As every thread that asks the back office must before it ends.
      releaseThreadHandle();
    });
  }
  // Joining comes before the strings are read, to avoid a data race; destroying a thread that is
  // still joinable would also terminate the process.
  for (std::thread& t : threads) t.join();
  for (const std::string& error : errors) {
    EXPECT_EQ(error.rfind("Couldn't connect to server", 0), 0u) << error;
  }
}

// ---------------------------------------------------------------------------
// Amounts in hundredths.

TEST(IrisTest, HundredthsRoundToNearest) {
  // The rows at 1.004 and 1.006 lie on either side of a half: 100.4 goes down to 100 and 100.6 up
  // to 101. 1e-400 is below the double range and counts as zero, while 1e16 gives 10^18, still
  // under the 64-bit limit of about 9.22 * 10^18.
  const struct {
    const char* text;
    std::int64_t hundredths;
  } cases[] = {
      {"0.29", 29},  // 28.999999999999996 when truncated
      {"12.50", 1250}, {"0.50", 50},   {"10", 1000},     {"0", 0},
      {"-0", 0},       {"-0.29", -29}, {"-12.5", -1250}, {"+1.10", 110},
      {"1e2", 10000},  {"2.5E-1", 25}, {".5", 50},       {"5.", 500},
      {"007", 700},    {"1.004", 100}, {"1.006", 101},   {"1e-400", 0},
      {"1e16", 1000000000000000000},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> value = toHundredths("amount", c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().message;
    EXPECT_EQ(value.value(), c.hundredths) << c.text;
  }
}

TEST(IrisTest, HundredthsFailures) {
  // "Out of range" arises at two places with the same wording: 1e400 already fails in the decimal
  // parser, whereas 1e17 parses and fails only once it is multiplied to 10^19. The row with a line
  // break shows that the offending text is quoted with JSON escapes.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "tip: parsing \"\": invalid syntax"},
      {"abc", "tip: parsing \"abc\": invalid syntax"},
      {" 1", "tip: parsing \" 1\": invalid syntax"},
      {"1 ", "tip: parsing \"1 \": invalid syntax"},
      {"1,50", "tip: parsing \"1,50\": invalid syntax"},
      {"12abc", "tip: parsing \"12abc\": invalid syntax"},
      {"1e", "tip: parsing \"1e\": invalid syntax"},
      {"e5", "tip: parsing \"e5\": invalid syntax"},
      {".", "tip: parsing \".\": invalid syntax"},
      {"-", "tip: parsing \"-\": invalid syntax"},
      {"+-1", "tip: parsing \"+-1\": invalid syntax"},
      {"inf", "tip: parsing \"inf\": invalid syntax"},
      {"NaN", "tip: parsing \"NaN\": invalid syntax"},
      {"0x10", "tip: parsing \"0x10\": invalid syntax"},
      {"1\n", "tip: parsing \"1\\n\": invalid syntax"},
      {"1e400", "tip: parsing \"1e400\": value out of range"},
      {"-1e309", "tip: parsing \"-1e309\": value out of range"},
      // Within the double range, but not as a 64-bit count of hundredths.
      {"1e17", "tip: parsing \"1e17\": value out of range"},
      {"-1e17", "tip: parsing \"-1e17\": value out of range"},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> value = toHundredths("tip", c.text);
    ASSERT_FALSE(value.has_value()) << c.text << " gave " << value.value();
    EXPECT_EQ(value.error().message, c.error);
  }
}

TEST(IrisTest, EncodesInitiationInOrder) {
  // The negative tip shows that the encoder passes the sign through.
  IrisInitiation initiation{"T-1", 1250, -50, "B7"};
  EXPECT_EQ(encode(initiation),
            "{\"transactionId\":\"T-1\",\"amount\":1250,\"tip\":-50,"
            "\"batch\":\"B7\"}");
  // Empty and zero members are still written, not left out.
  EXPECT_EQ(encode(IrisInitiation{}),
            "{\"transactionId\":\"\",\"amount\":0,\"tip\":0,\"batch\":\"\"}");
}

// ---------------------------------------------------------------------------
// Expiry time.

// Sets TZ for one test and puts the previous value back afterwards.
class IrisTestExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied, because a later setenv may invalidate the pointer from getenv. An unset TZ leaves
    // `saved_` empty, which keeps it distinct from a TZ set to an empty string.
    if (old) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the environment alone is not enough: tzset makes the C library take up the restored
    // zone.
    tzset();
  }
  static void useZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Greek rules written out, so that no zone database is needed: UTC+2 in
// winter, UTC+3 from the last Sunday of March to the last of October.
constexpr const char* kAthens = "EET-2EEST,M3.5.0/3,M10.5.0/4";

TEST_F(IrisTestExpiry, InstantsSinceTheEpoch) {
  // The fraction is dropped, not rounded, so the last moment of 1969 is -86400 + 86399 = -1. With
  // offset -05:30, 18:30 on that day is -86400 + 66600 + 19800 = 0. The year 0001 row exercises
  // dates far before the epoch.
  const struct {
    const char* text;
    std::int64_t instant;
  } cases[] = {
      {"1970-01-01T00:00:00.000000Z", 0},
      {"1969-12-31T23:59:59.999999Z", -1},
      {"2000-03-01T00:00:00.000000Z", 951868800},
      {"0001-01-01T00:00:00.000000Z", -62135596800},
      {"9999-12-31T23:59:59.999999Z", 253402300799},
      {"1970-01-01T02:00:00.000000+02:00", 0},
      {"1969-12-31T18:30:00.000000-05:30", 0},
      {"1970-01-01T00:00:00.000000-00:00", 0},
      {"1970-01-01T23:59:00.000000+23:59", 0},
  };
  for (const auto& c : cases) {
    Result<std::int64_t> instant = parseExpiry(c.text);
    ASSERT_TRUE(instant.has_value()) << c.text << ": " << instant.error().message;
    EXPECT_EQ(instant.value(), c.instant) << c.text;
  }
}

TEST_F(IrisTestExpiry, ShownInLocalTime) {
  // POSIX zone strings count hours west of UTC, so "EET-2" is two hours ahead and "<-03>3" three
  // behind. For example, 23:59:59 at -05:30 on 15 January is 05:29:59 UTC on the 16th, shown in
  // Athens winter time as 07:29:59. The comma row ends in .999999 and must still show second 45.
  const struct {
    const char* zone;
    const char* expiresAt;
    const char* shown;
  } cases[] = {
      {"UTC0", "2024-05-01T12:30:45.123456Z", "2024-05-01 12:30:45"},
      {kAthens, "2024-05-01T12:30:45.123456Z", "2024-05-01 15:30:45"},
      {kAthens, "2024-05-01T12:30:45,999999Z", "2024-05-01 15:30:45"},
      {kAthens, "2024-05-01T12:30:45.000000+02:00", "2024-05-01 13:30:45"},
      {kAthens, "2024-01-15T23:59:59.500000-05:30", "2024-01-16 07:29:59"},
      {kAthens, "2024-12-31T23:00:00.000000Z", "2025-01-01 01:00:00"},
      {kAthens, "2024-02-29T00:00:00.000000Z", "2024-02-29 02:00:00"},
      {kAthens, "2000-02-29T12:00:00.000000+00:00", "2000-02-29 14:00:00"},
      {"IST-5:30", "2024-05-01T00:00:00.000000Z", "2024-05-01 05:30:00"},
      {"<-03>3", "2024-03-01T01:00:00.000000Z", "2024-02-29 22:00:00"},
  };
  for (const auto& c : cases) {
    useZone(c.zone);
    EXPECT_EQ(formatExpiry(c.expiresAt, console), c.shown)
        << c.expiresAt << " in " << c.zone;
  }
}

TEST_F(IrisTestExpiry, MismatchesAreShownRawAfterTheLogLine) {
  useZone(kAthens);
  // Layout errors and impossible field values must end the same way. Five fraction digits plus "Z"
  // still make 26 characters, so that row passes the length test and fails on the "Z" read as a
  // digit. With seven digits the zone text becomes "7Z". The sign in ".-00000" would pass a
  // lenient integer parser.
  const char* cases[] = {
      "2024-05-01T12:30:45.123Z",        // three fraction digits
      "2024-05-01T12:30:45.123456789Z",  // nine
      "2024-05-01T12:30:45Z",            // none
      "2024-05-01T12:30:45.1234567Z",
      "2024-05-01T12:30:45.12345Z",
      "2024-05-01T12:30:45.123456",      // no zone
      "2024-05-01T12:30:45.123456Z ",    // trailing text
      "2024-05-01T12:30:45.123456Zx",
      "2024-05-01T12:30:45.123456+02:00Z",
      " 2024-05-01T12:30:45.123456Z",
      "2024-05-01 12:30:45.123456Z",
      "2024-05-01t12:30:45.123456Z",
      "2024-05-01T12:30:45.123456z",
      "2024-05-01T12:30:45.123456+0200",
      "2024-05-01T12:30:45.123456+02",
      "2024-05-01T12:30:45.123456+2:00",
      "2024-5-01T12:30:45.123456Z",
      "2024-05-01T12:30:45:123456Z",
      "+2024-05-01T12:30:45.123456Z",
      "2023-02-29T00:00:00.000000Z",  // not a leap year
      "1900-02-29T00:00:00.000000Z",  // nor is a century not divisible by 400
      "2024-02-30T00:00:00.000000Z",
      "2024-04-31T00:00:00.000000Z",
      "2024-13-01T00:00:00.000000Z",
      "2024-00-10T00:00:00.000000Z",
      "2024-01-00T00:00:00.000000Z",
      "2024-01-01T24:00:00.000000Z",
      "2024-01-01T23:60:00.000000Z",
      "2024-01-01T23:59:60.000000Z",
      "2024-01-01T23:59:59.000000+24:00",
      "2024-01-01T23:59:59.000000-02:60",
      "2024-01-01T23:59:59.-00000Z",
      "",
  };
  for (const char* text : cases) {
    ::testing::internal::CaptureStderr();
    std::string shown = formatExpiry(text, console);
    // Ends the capture, which must happen before the next round starts one, as gtest allows a
    // single stderr capture at a time.
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown, text);
    std::string entry = std::string("Error: Invalid datetime ") + text +
                        " for format " + std::string(kExpiryPattern) +
                        ", using initial value.\n";
    // Guards the subtraction below: with a shorter log the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GE(logged.size(), entry.size()) << text;
    EXPECT_EQ(logged.substr(logged.size() - entry.size()), entry);
    // The entry is the log's one line: a time stamp, one blank, the text.
    EXPECT_EQ(logged.size(), entry.size() + 20) << logged;
  }
}

// ---------------------------------------------------------------------------
// Operator's instructions.

TEST(IrisTest, InstructionsKeepPercentSignsOfTheIdAndHost) {
  // The expiry member stays empty because the function prints the already formatted time passed to
  // it, not this field.
  IrisInitiationResponse response{"", "id%s%d%%"};
  // Only the placeholder after the query name may be replaced, so the "%s" in the host survives
  // although it comes first. The id appears verbatim, with "%%" not reduced to one sign. Both
  // styles close after the link's line break, hence two resets in a row.
  std::string expected =
      "\nFollow the link to confirm/cancel the transaction:\n"
      "\033[1m\033[32mhttps://bank%s.test:8443"
      "/iris-ecommerce-demo/webBanking.html?authorizationRequestID=id%s%d%%"
      "&language=en\n\033[0m\033[0m"
      "\nTo complete the transaction successfully:\n"
      "\t * For 'Local instrument' select 'INST'\n"
      "\t * For 'Debtor IBAN' every option works\n"
      "\t * And finally press the 'Confirmation transaction' button to "
      "complete the transaction\n"
      "The transaction expires at: \033[31m2024-05-01 15:30:45\033[0m"
      " (3 minutes)\n\n";
  EXPECT_EQ(operatorInstructions(response, "2024-05-01 15:30:45", "bank%s.test:8443"),
            expected);
}

}  // namespace
}  // namespace tavrin::iris
