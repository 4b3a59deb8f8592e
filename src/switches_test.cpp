/*
 * Checks the switch parser from outside, by comparing whole outcomes: the record of switches, the
 * exit flag, the status and the exact error text. Most tests walk a table of word lists through
 * parseSwitches, which gets the words without the program name; the last two go through
 * parseArguments with an argc and argv built by commandLine. Accepted words must leave the error
 * text empty, while help and errors must end with the complete usage text for the resend setting
 * in force.
 */
#include "switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// Compared byte for byte, so the line order and the four spaces plus tab before each help text are
// part of the contract.
const std::string kUsage =
    "Usage of ./tavrin:\n"
    "  -canceled\n"
    "    \tThe advice will have result canceled\n"
    "  -iris\n"
    "    \tWill complete the transaction with the IRIS payment method\n"
    "  -no-ssl\n"
    "    \tSkip ssl handshake\n"
    "  -sttl\n"
    "    \tThe device will send STTL clearing batch message\n";

// The two resend switches stand in their alphabetical places, between canceled and iris, and are
// not appended at the end.
const std::string kUsageWithResend =
    "Usage of ./tavrin:\n"
    "  -canceled\n"
    "    \tThe advice will have result canceled\n"
    "  -error\n"
    "    \tThe advice will result in a POS error message\n"
    "  -failed\n"
    "    \tThe advice will have result failed (used on resend)\n"
    "  -iris\n"
    "    \tWill complete the transaction with the IRIS payment method\n"
    "  -no-ssl\n"
    "    \tSkip ssl handshake\n"
    "  -sttl\n"
    "    \tThe device will send STTL clearing batch message\n";

// Six adjacent bools convert silently when swapped, so keep to this order, which is not the order
// of the usage text: make(false, false, true, false, true, false) means failed and sttl.
Argument make(bool noSsl, bool canceled, bool failed, bool error, bool sttl, bool iris) {
  Argument a;
  a.NoSsl = noSsl;
  a.Canceled = canceled;
  a.Failed = failed;
  a.Error = error;
  a.Sttl = sttl;
  a.Iris = iris;
  return a;
}

// Relies on Argument's own defaults, so the cases expecting kNone also require that a new record
// has every switch off.
const Argument kNone;
const Argument kSttl = make(false, false, false, false, true, false);
const Argument kIris = make(false, false, false, false, false, true);

// Words that must parse without ending the process; `want` is the complete record, so a switch set
// by accident fails the case too.
struct AcceptedCase {
  const char* name;
  std::vector<std::string> words;
  bool resendEnabled;
  Argument want;
};

// The less obvious rows fix where parsing stops. In {"-sttl", "false"} the bare switch is already
// on, and "false" is a word without a dash that ends the switches, so sttl stays on. After a stop
// even "-bogus" and "---" pass unchecked. When a switch is repeated, the later value replaces the
// earlier one.
TEST(SwitchesTest, SetsSwitches) {
  const AcceptedCase cases[] = {
      {"nothing", {}, false, kNone},
      {"each switch", {"-no-ssl", "-canceled", "-sttl", "-iris"}, false,
       make(true, true, false, false, true, true)},
      {"two dashes", {"--no-ssl", "--iris"}, false, make(true, false, false, false, false, true)},
      {"resend switches", {"-failed", "--error"}, true, make(false, false, true, true, false, false)},
      {"=false", {"-sttl=false"}, false, kNone},
      {"=true", {"-sttl=true"}, false, kSttl},
      {"=1", {"--iris=1"}, false, kIris},
      {"=t", {"-iris=t"}, false, kIris},
      {"=T", {"-iris=T"}, false, kIris},
      {"=TRUE", {"-iris=TRUE"}, false, kIris},
      {"=True", {"-iris=True"}, false, kIris},
      {"=0", {"-iris=0"}, false, kNone},
      {"=f", {"-iris=f"}, false, kNone},
      {"=F", {"-iris=F"}, false, kNone},
      {"=FALSE", {"-iris=FALSE"}, false, kNone},
      {"=False", {"-iris=False"}, false, kNone},
      {"last value wins off", {"-iris", "-iris=0"}, false, kNone},
      {"last value wins on", {"-iris=0", "--iris"}, false, kIris},
      {"word stops parsing", {"extra", "-sttl"}, false, kNone},
      {"value needs =", {"-sttl", "false"}, false, kSttl},
      {"double dash ends switches", {"--", "-sttl"}, false, kNone},
      {"double dash after a switch", {"-iris", "--", "-bogus"}, false, kIris},
      {"lone dash stops parsing", {"-", "-sttl"}, false, kNone},
      {"empty word stops parsing", {"", "-sttl"}, false, kNone},
      {"words after a stop are not checked", {"x", "-bogus", "---"}, false, kNone},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchOutcome got = parseSwitches("./tavrin", c.words, c.resendEnabled);
    EXPECT_FALSE(got.exit);
    EXPECT_EQ(got.errorText, "");
    EXPECT_EQ(got.arguments, c.want);
  }
}

// Words that must end the process, with status 0 for help and 2 for an error.
struct RejectedCase {
  const char* name;
  std::vector<std::string> words;
  bool resendEnabled;
  int status;
  std::string message;  // before the usage text
};

// The first word that ends parsing decides: {"-h", "-bogus"} is help with status 0, while {"-x=1",
// "-h"} is an error about -x. An unknown switch is reported with one dash and without its value,
// so "--error=true" gives "-error", but a malformed word is repeated whole, as in "---x".
TEST(SwitchesTest, EndsWithMessageAndUsage) {
  const RejectedCase cases[] = {
      {"-h", {"-h"}, false, 0, ""},
      {"--help", {"--help"}, false, 0, ""},
      {"-help", {"-help"}, true, 0, ""},
      {"help with a value", {"-h=0"}, false, 0, ""},
      {"help after a switch", {"-sttl", "--h"}, false, 0, ""},
      {"help before an unknown switch", {"-h", "-bogus"}, false, 0, ""},
      {"failed without resend", {"-failed"}, false, 2,
       "flag provided but not defined: -failed\n"},
      {"error without resend", {"--error=true"}, false, 2,
       "flag provided but not defined: -error\n"},
      {"unknown with resend", {"-bogus"}, true, 2, "flag provided but not defined: -bogus\n"},
      {"names are case-sensitive", {"-Sttl"}, false, 2, "flag provided but not defined: -Sttl\n"},
      {"unknown before help", {"-x=1", "-h"}, false, 2, "flag provided but not defined: -x\n"},
      {"=yes", {"-sttl=yes"}, false, 2, "invalid boolean value \"yes\" for -sttl: parse error\n"},
      {"empty value", {"--iris="}, false, 2, "invalid boolean value \"\" for -iris: parse error\n"},
      {"value with =", {"-iris==1"}, false, 2,
       "invalid boolean value \"=1\" for -iris: parse error\n"},
      {"three dashes", {"---x"}, false, 2, "bad flag syntax: ---x\n"},
      {"dash equals", {"-=x"}, false, 2, "bad flag syntax: -=x\n"},
      {"two dashes equals", {"--=x"}, false, 2, "bad flag syntax: --=x\n"},
      {"three dashes alone", {"---"}, false, 2, "bad flag syntax: ---\n"},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchOutcome got = parseSwitches("./tavrin", c.words, c.resendEnabled);
    EXPECT_TRUE(got.exit);
    EXPECT_EQ(got.exitStatus, c.status);
    EXPECT_EQ(got.errorText, c.message + (c.resendEnabled ? kUsageWithResend : kUsage));
  }
}

TEST(SwitchesTest, QuotesBadValuesReadably) {
  const struct {
    std::string value;
    std::string quoted;
  } cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},                     // invalid and cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                     // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},            // surrogate
      {"\xc2\x85\xc2\xa0\xe2\x80\x8b", "\"\\u0085\\u00a0\\u200b\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},            // private use
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    SwitchOutcome got = parseSwitches("./tavrin", {"-sttl=" + c.value}, false);
    EXPECT_EQ(got.errorText,
              "invalid boolean value " + c.quoted + " for -sttl: parse error\n" + kUsage);
  }
}

TEST(SwitchesTest, UsageNamesTheProgramAsInvoked) {
  SwitchOutcome got = parseSwitches("/opt/bin/t v", {"-h"}, false);
  // Keeps the first line with its newline. Without a newline, npos + 1 wraps to 0 and the empty
  // string fails the comparison.
  EXPECT_EQ(got.errorText.substr(0, got.errorText.find('\n') + 1), "Usage of /opt/bin/t v:\n");
}

// The pointers lead into the strings of `words`, so that vector must outlive the result and stay
// unchanged. The closing null follows the C convention for argv and is not counted in argc.
std::vector<char*> commandLine(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(SwitchesTest, ParseArgumentsFillsTheRecord) {
  std::vector<std::string> words = {"./tavrin", "-failed", "-sttl", "rest"};
  std::vector<char*> argv = commandLine(words);
  domain::Config config;
  config.ResendEnabled = true;
  // The count of 4 includes the program name, which must not be parsed: as a word without a dash
  // it would stop the switches at once.
  SwitchOutcome outcome = parseArguments(config, 4, argv.data());
  EXPECT_FALSE(outcome.exit);
  EXPECT_EQ(outcome.arguments, make(false, false, true, false, true, false));
}

TEST(SwitchesTest, ParseArgumentsAsksToEndTheProcess) {
  std::vector<std::string> help = {"./tavrin", "--help"};
  std::vector<std::string> unknown = {"./tavrin", "-failed"};
  std::vector<char*> helpArgv = commandLine(help);
  std::vector<char*> unknownArgv = commandLine(unknown);
  // Left at its defaults on purpose: the rejection of -failed below depends on resends being off.
  domain::Config config;
  SwitchOutcome asked = parseArguments(config, 2, helpArgv.data());
  EXPECT_TRUE(asked.exit);
  EXPECT_EQ(asked.exitStatus, 0);
  EXPECT_TRUE(asked.errorText.starts_with("Usage of ./tavrin:\n  -canceled\n"));
  SwitchOutcome wrong = parseArguments(config, 2, unknownArgv.data());
  EXPECT_TRUE(wrong.exit);
  EXPECT_EQ(wrong.exitStatus, 2);
  EXPECT_TRUE(wrong.errorText.starts_with(
      "flag provided but not defined: -failed\nUsage of ./tavrin:\n"));
}

}  // namespace
}  // namespace tavrin
