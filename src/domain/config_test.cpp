#include "domain/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tavrin::domain {
namespace {

// One accepted input. The expected record starts as a default Config and expect() changes just the
// fields that the input should set, so a case need not list the others.
struct GoodCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> expect;  // changes from the all-default record
};

// For input that must end in the default record: nulls, unknown keys and empty documents, but also
// values that convert to a default, such as .5, which truncates to 0.
void noChange(Config&) {}

// The type of the field decides how a value is read, not how the value looks: 0x10 stays the text
// "0x10" in mid but becomes 16 in fhmResultTimeout.
TEST(ConfigTest, ConvertsValues) {
  // Worked numbers: 017 is octal, 1*8 + 7 = 15, while 08 has a digit that octal lacks and gives 8.
  // 2.9 and -2.9 lose their fraction and give 2 and -2, so rounding down would fail the negative
  // case. Where a key appears twice the later one counts, even when it is empty: "tid: first"
  // followed by "tid:" ends as the empty text.
  const GoodCase cases[] = {
      // Text fields keep what is written.
      {"port plain", "port: 8080\n", [](Config& c) { c.Port = "8080"; }},
      {"port double quoted", "port: \"8080\"\n", [](Config& c) { c.Port = "8080"; }},
      {"port single quoted", "port: '8080'\n", [](Config& c) { c.Port = "8080"; }},
      {"decimal stays as written", "failAmount: 10.00\n", [](Config& c) { c.FailAmount = "10.00"; }},
      {"leading zeros stay", "tid: 0012\n", [](Config& c) { c.Tid = "0012"; }},
      {"truth word stays", "batch: yes\n", [](Config& c) { c.Batch = "yes"; }},
      {"number forms stay", "mid: 0x10\ncard: 1e3\ntoken: .inf\n",
       [](Config& c) { c.Mid = "0x10"; c.Card = "1e3"; c.Token = ".inf"; }},
      {"escapes undone", "token: \"a\\tb\\u00e9\"\nmid: 'it''s'\n",
       [](Config& c) { c.Token = "a\tb\xc3\xa9"; c.Mid = "it's"; }},
      {"block scalar", "card: |\n  4111\n  22\n", [](Config& c) { c.Card = "4111\n22\n"; }},
      {"tilde is empty", "url: ~\n", noChange},
      {"null is empty", "url: null\n", noChange},
      {"Null is empty", "url: Null\n", noChange},
      {"NULL is empty", "url: NULL\n", noChange},
      {"nothing after colon", "url:\nport: 1\n", [](Config& c) { c.Port = "1"; }},
      {"quoted null is text", "url: 'null'\n", [](Config& c) { c.Url = "null"; }},
      {"str tag keeps text", "tid: !!str 12\n", [](Config& c) { c.Tid = "12"; }},
      {"all text keys",
       "url: u\nport: p\ntid: t\nmid: m\ntoken: k\nfailAmount: f\nposErrorAmount: e\n"
       "card: c\nbatch: b\napiUrl: a\nfhmUrl: fu\nfhmPort: fp\nacqId: q\necrNumber: n\n"
       "protocolVersion: v\naadeFhmMacKeyUrl: mu\naadeFhmMacKeyApiKey: mk\nfhmMan: fm\n"
       "taxId: x\n",
       [](Config& c) {
         // Each of these keys gets a different value, so two entries swapped in the key table
         // would show up here.
         c.Url = "u"; c.Port = "p"; c.Tid = "t"; c.Mid = "m"; c.Token = "k";
         c.FailAmount = "f"; c.PosErrorAmount = "e"; c.Card = "c"; c.Batch = "b";
         c.ApiUrl = "a"; c.FhmUrl = "fu"; c.FhmPort = "fp"; c.AcqId = "q";
         c.EcrNumber = "n"; c.ProtocolVersion = "v"; c.AadeFhmMacKeyUrl = "mu";
         c.AadeFhmMacKeyApiKey = "mk"; c.FhmMan = "fm"; c.TaxId = "x";
       }},
      // Truth values.
      {"resendEnabled yes", "resendEnabled: yes\n", [](Config& c) { c.ResendEnabled = true; }},
      {"resendEnabled On", "resendEnabled: On\n", [](Config& c) { c.ResendEnabled = true; }},
      {"preloadMenu true", "preloadMenu: true\n", [](Config& c) { c.PreloadMenu = true; }},
      {"preloadMenu null", "preloadMenu: ~\n", noChange},
      {"preloadMenu empty", "preloadMenu:\n", noChange},
      {"later false wins", "preloadMenu: Y\npreloadMenu: OFF\n", noChange},
      // Whole numbers.
      {"fraction truncated", "fhmResultTimeout: 2.9\n", [](Config& c) { c.FhmResultTimeout = 2; }},
      {"negative fraction toward zero", "fhmResultTimeout: -2.9\n",
       [](Config& c) { c.FhmResultTimeout = -2; }},
      {"exponent", "fhmResultTimeout: 1e3\n", [](Config& c) { c.FhmResultTimeout = 1000; }},
      {"fraction only", "fhmResultTimeout: .5\n", noChange},
      {"hex", "fhmResultTimeout: 0x10\n", [](Config& c) { c.FhmResultTimeout = 16; }},
      {"upper-case hex", "fhmResultTimeout: 0X1f\n", [](Config& c) { c.FhmResultTimeout = 31; }},
      {"negative hex", "fhmResultTimeout: -0x10\n", [](Config& c) { c.FhmResultTimeout = -16; }},
      {"0o octal", "fhmResultTimeout: 0o17\n", [](Config& c) { c.FhmResultTimeout = 15; }},
      {"leading zero octal", "fhmResultTimeout: 017\n", [](Config& c) { c.FhmResultTimeout = 15; }},
      {"not octal reads as decimal", "fhmResultTimeout: 08\n", [](Config& c) { c.FhmResultTimeout = 8; }},
      {"not octal with many digits", "fhmResendMaxAttempts: 0009223372036854775807\n",
       [](Config& c) { c.FhmResendMaxAttempts = INT64_MAX; }},
      {"binary", "fhmResultTimeout: 0b101\n", [](Config& c) { c.FhmResultTimeout = 5; }},
      {"underscores", "fhmResultTimeout: 1_000\n", [](Config& c) { c.FhmResultTimeout = 1000; }},
      {"negative", "fhmResultTimeout: -5\n", [](Config& c) { c.FhmResultTimeout = -5; }},
      {"plus sign", "fhmResultTimeout: +7\n", [](Config& c) { c.FhmResultTimeout = 7; }},
      {"largest", "fhmResendMaxAttempts: 9223372036854775807\n",
       [](Config& c) { c.FhmResendMaxAttempts = INT64_MAX; }},
      {"smallest", "fhmResendMaxAttempts: -9223372036854775808\n",
       [](Config& c) { c.FhmResendMaxAttempts = INT64_MIN; }},
      {"whole null", "fhmResultTimeout: 5\nfhmResultTimeout: ~\n", noChange},
      {"whole empty", "fhmResendMaxAttempts:\n", noChange},
      // Keys.
      {"wrong case ignored", "Tid: T1\nURL: x\n", noChange},
      {"unknown key ignored", "foo: 1\nbar: [1, {a: b}]\n", noChange},
      {"later duplicate wins", "tid: first\ntid: second\n", [](Config& c) { c.Tid = "second"; }},
      {"later empty duplicate wins", "tid: first\ntid:\n", noChange},
      {"quoted key", "\"tid\": T2\n", [](Config& c) { c.Tid = "T2"; }},
      {"non-scalar key ignored", "? [tid]\n: x\ntid: y\n", [](Config& c) { c.Tid = "y"; }},
      {"flow mapping", "{tid: T3, resendEnabled: no, fhmResultTimeout: 3}",
       [](Config& c) { c.Tid = "T3"; c.FhmResultTimeout = 3; }},
      // Documents.
      {"empty file", "", noChange},
      {"CRLF line ends and byte order mark", "\xef\xbb\xbftid: a\r\nmid: b\r\n",
       [](Config& c) { c.Tid = "a"; c.Mid = "b"; }},
      {"comments only", "# nothing\n   # here\n", noChange},
      {"empty document", "---\n...\n", noChange},
      {"top-level null", "~\n", noChange},
      {"second document ignored", "tid: one\n---\ntid: two\n", [](Config& c) { c.Tid = "one"; }},
      {"explicit first document", "---\ntid: one\n...\n---\ntid: [\n",
       [](Config& c) { c.Tid = "one"; }},
      // Anchors, aliases and merges.
      {"alias to scalar", "url: &host gw.example\napiUrl: *host\n",
       [](Config& c) { c.Url = "gw.example"; c.ApiUrl = "gw.example"; }},
      {"alias as key", "k: &key tid\n*key : T4\n", [](Config& c) { c.Tid = "T4"; }},
      {"merge keeps own keys", "base: &b {tid: T1, mid: M1}\n<<: *b\nmid: M2\n",
       [](Config& c) { c.Tid = "T1"; c.Mid = "M2"; }},
      {"own key before merge still wins", "mid: M2\n<<: {tid: T1, mid: M1}\n",
       [](Config& c) { c.Tid = "T1"; c.Mid = "M2"; }},
      {"earliest merged mapping wins",
       "a: &a {tid: A}\nb: &b {tid: B, mid: B}\n<<: [*a, *b]\n",
       [](Config& c) { c.Tid = "A"; c.Mid = "B"; }},
      {"merge through merge", "a: &a {tid: A}\nb: &b {<<: *a, mid: B}\n<<: *b\n",
       [](Config& c) { c.Tid = "A"; c.Mid = "B"; }},
      {"quoted << is a key", "'<<': {tid: A}\n", noChange},
  };
  for (const GoodCase& c : cases) {
    // Adds the case name to any failure below, since all cases share the same lines.
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.yaml);
    // Stops the whole test at the first refused input, because value() below needs a result to be
    // there.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // Not all fields start out empty: IrisBankHost begins as kDefaultIrisBankHost, and an input
    // without that key must leave it so.
    Config want;
    c.expect(want);
    // Compares every field through the defaulted operator== of Config, so a new field is covered
    // without a change here.
    EXPECT_EQ(got.value(), want);
  }
}

// Each word is tried plain and quoted. Plain, it is a truth value; in quotes it is a string, which
// a bool field refuses.
TEST(ConfigTest, ReadsEveryTruthWord) {
  const char* yes[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  const char* no[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (const char* word : yes) {
    SCOPED_TRACE(word);
    Result<Config> got = parseConfig(std::string("resendEnabled: ") + word + "\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(got.value().ResendEnabled);
    Result<Config> quoted = parseConfig(std::string("resendEnabled: '") + word + "'\n");
    EXPECT_FALSE(quoted.has_value());
  }
  // False is also the default, so a false result alone would prove nothing. The key is first set
  // to yes; only a word that was really converted turns it back.
  for (const char* word : no) {
    SCOPED_TRACE(word);
    Result<Config> got =
        parseConfig(std::string("preloadMenu: yes\npreloadMenu: ") + word + "\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_FALSE(got.value().PreloadMenu);
    // The valid yes before it does not help: every written value is converted, and one error
    // refuses the whole file.
    Result<Config> quoted = parseConfig(std::string("preloadMenu: \"") + word + "\"\n");
    EXPECT_FALSE(quoted.has_value());
  }
}

// One refused input. What error holds depends on the test: the text after the common heading for
// type errors, or the start of the whole message for invalid YAML.
struct BadCase {
  const char* name;
  // A std::string rather than a literal so that a case can build its input, as the deep nesting
  // one does.
  std::string yaml;
  std::string error;
};

TEST(ConfigTest, ReportsTypeErrors) {
  // Ends with the two blanks that indent the first entry. Cases with more entries write the line
  // end and indent of the later ones themselves.
  const std::string head = "yaml: unmarshal errors:\n  ";
  // The int64 limits are tested from both sides: 9223372036854775807 is accepted above, and one
  // more is refused here. 1e19 is a valid float but lies beyond 2^63, about 9.22e18, so the range
  // test turns it away before the cast.
  const BadCase cases[] = {
      {"quoted true", "resendEnabled: \"true\"\n",
       "line 1: cannot unmarshal !!str `true` into bool"},
      {"one", "resendEnabled: 1\n", "line 1: cannot unmarshal !!int `1` into bool"},
      {"other word", "preloadMenu: maybe\n", "line 1: cannot unmarshal !!str `maybe` into bool"},
      {"decimal", "preloadMenu: 1.5\n", "line 1: cannot unmarshal !!float `1.5` into bool"},
      {"list as truth", "preloadMenu: []\n", "line 1: cannot unmarshal !!seq into bool"},
      {"word", "fhmResultTimeout: abc\n", "line 1: cannot unmarshal !!str `abc` into int64"},
      {"quoted number", "fhmResultTimeout: \"5\"\n",
       "line 1: cannot unmarshal !!str `5` into int64"},
      {"truth word", "fhmResultTimeout: true\n",
       "line 1: cannot unmarshal !!bool `true` into int64"},
      {"infinity", "fhmResultTimeout: .inf\n",
       "line 1: cannot unmarshal !!float `.inf` into int64"},
      {"minus infinity", "fhmResultTimeout: -.Inf\n",
       "line 1: cannot unmarshal !!float `-.Inf` into int64"},
      {"not a number", "fhmResultTimeout: .nan\n",
       "line 1: cannot unmarshal !!float `.nan` into int64"},
      {"above int64", "fhmResultTimeout: 9223372036854775808\n",
       "line 1: cannot unmarshal !!int `9223372036854775808` into int64"},
      {"below int64", "fhmResultTimeout: -9223372036854775809\n",
       "line 1: cannot unmarshal !!float `-9223372036854775809` into int64"},
      {"above uint64", "fhmResultTimeout: 0x1_0000_0000_0000_0000\n",
       "line 1: cannot unmarshal !!str `0x1_0000_0000_0000_0000` into int64"},
      {"far above int64", "fhmResultTimeout: 99999999999999999999\n",
       "line 1: cannot unmarshal !!float `99999999999999999999` into int64"},
      {"huge decimal", "fhmResultTimeout: 1e19\n",
       "line 1: cannot unmarshal !!float `1e19` into int64"},
      {"beyond double", "fhmResultTimeout: 1e999\n",
       "line 1: cannot unmarshal !!str `1e999` into int64"},
      {"prefix only", "fhmResultTimeout: 0x\n", "line 1: cannot unmarshal !!str `0x` into int64"},
      {"list as text", "tid: [a, b]\n", "line 1: cannot unmarshal !!seq into string"},
      {"mapping as text", "tid: x\nmid:\n  a: b\n", "line 3: cannot unmarshal !!map into string"},
      {"list of a duplicate key", "tid: [1]\ntid: fine\n",
       "line 1: cannot unmarshal !!seq into string"},
      {"aliased list", "x: &l [1]\nport: *l\n", "line 1: cannot unmarshal !!seq into string"},
      {"merged wrong value", "a: &a {preloadMenu: 2}\n<<: *a\n",
       "line 1: cannot unmarshal !!int `2` into bool"},
      {"merge of a scalar", "<<: 5\n", "line 1: map merge requires map or sequence of maps as the value"},
      {"all errors with their lines",
       "tid: ok\nresendEnabled: 1\nport:\n  - 1\nfhmResendMaxAttempts: x\nfoo: [1]\n",
       "line 2: cannot unmarshal !!int `1` into bool\n"
       "  line 4: cannot unmarshal !!seq into string\n"
       "  line 5: cannot unmarshal !!str `x` into int64"},
      {"top-level list", "- a\n- b\n", "line 1: cannot unmarshal !!seq into Config"},
      {"top-level text", "\n\nhello\n", "line 3: cannot unmarshal !!str `hello` into Config"},
      {"top-level number", "42\n", "line 1: cannot unmarshal !!int `42` into Config"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.yaml);
    ASSERT_FALSE(got.has_value());
    // Full equality also catches surplus entries, such as one for the unknown key foo, whose list
    // must go unreported.
    EXPECT_EQ(got.error().message, head + c.error);
  }
}

TEST(ConfigTest, ReportsInvalidYamlWithItsLine) {
  const BadCase cases[] = {
      {"unclosed flow list", "tid: a\nport: [1, 2\n", "yaml: line 3: "},
      {"value on a key line", "tid: a\nmid: b: c\n", "yaml: line 2: "},
      {"bad indentation", "tid: a\n  mid: b\n", "yaml: line 2: "},
      {"unclosed quote", "tid: a\nmid: \"b\n", "yaml: line 3: "},
      {"invalid UTF-8", "tid: a\n\nmid: \xff\n", "yaml: line 3: "},
      {"unknown anchor", "tid: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"deep nesting", "tid: " + std::string(5000, '[') + std::string(5000, ']') + "\n",
       "yaml: line 1: exceeded max depth of 1000"},
      {"anchor of an enclosing node", "tid: &self [*self]\n",
       "yaml: unknown anchor 'self' referenced"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.yaml);
    ASSERT_FALSE(got.has_value());
    // rfind with start position 0 can match only at the very beginning, so this tests a prefix.
    // The rest of the message is left open and is printed on failure.
    EXPECT_EQ(got.error().message.rfind(c.error, 0), 0u) << got.error().message;
  }
}

// Each level names the previous one ten times; expanded, the last level
// would hold 10^9 items.
std::string aliasBomb(const std::string& item, const std::string& open,
                      const std::string& close) {
  std::string yaml = "l0: &l0 " + item + "\n";
  for (int level = 1; level <= 9; ++level) {
    std::string prior = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " " + open;
    // Puts a comma before each item but the first. Level 1 becomes "l1: &l1 [*l0, *l0, ...]" with
    // ten items.
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + prior;
    yaml += close + "\n";
  }
  return yaml;
}

// Covers both ways an alias is followed: as a plain value and as the source of a merge.
TEST(ConfigTest, AliasesDoNotMultiplyWork) {
  // A steady clock, so a change of the system time during the test cannot upset the limit.
  auto start = std::chrono::steady_clock::now();
  Result<Config> list = parseConfig(aliasBomb("[lol]", "[", "]") + "tid: *l9\n");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message,
            "yaml: unmarshal errors:\n  line 10: cannot unmarshal !!seq into string");

  // Here each level is a mapping that merges the previous one ten times. Tid passes from l0 up
  // through nine levels to the top mapping, and each level needs just ten look-ups in a table
  // already built, about ninety in all rather than 10^9.
  Result<Config> merged = parseConfig(aliasBomb("{tid: deep}", "{<<: [", "]}") + "<<: *l9\n");
  ASSERT_TRUE(merged.has_value()) << merged.error().message;
  EXPECT_EQ(merged.value().Tid, "deep");
  // Expansion would take minutes; pointers take milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Runs readConfig in a fresh directory that the test fills.
class ConfigFileTest : public ::testing::Test {
 protected:
  // The working directory belongs to the whole process, so these tests must not run at the same
  // time as others in one process that use relative paths.
  void SetUp() override {
    // Must be read before the change below, or TearDown could not return to it.
    previous_ = std::filesystem::current_path();
    // The process id keeps test programs that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-config-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process id may have left, so that the
    // missing-file case really finds no file.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leave the directory before removing it: some systems refuse to delete the current one, and
    // later tests need a working directory that exists.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }
  void write(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // readConfig opens it. Binary mode keeps line ends as given, and an existing file is replaced.
    std::ofstream(dir_ / "config.yaml", std::ios::binary) << text;
  }

  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, FillsTheRecord) {
  // Quotes around 9000 are YAML syntax and not part of the value, so Port must come out without
  // them.
  write("url: 127.0.0.1\nport: \"9000\"\nresendEnabled: on\n");
  Config config;
  ASSERT_TRUE(readConfig(config).has_value());
  EXPECT_EQ(config.Url, "127.0.0.1");
  EXPECT_EQ(config.Port, "9000");
  EXPECT_TRUE(config.ResendEnabled);
}

// Each way to fail must return its own message and leave the caller's record alone; readConfig
// assigns to it only after the parse has succeeded.
TEST_F(ConfigFileTest, FailuresNameTheirKindAndLeaveTheRecord) {
  struct Case {
    const char* name;
    // Sets up the file state for one case. It runs inside the loop, after the clean-up, and not
    // when the table is built.
    std::function<void()> prepare;
    std::string prefix;
  };
  // Where opening a directory fails differs by system: at the open or at the first read. That
  // prefix therefore stops before the word that would tell which.
  const Case cases[] = {
      {"missing", [] {}, "Failed to read YAML file: open config.yaml: "},
      {"directory", [this] { std::filesystem::create_directory(dir_ / "config.yaml"); },
       "Failed to read YAML file: "},
      {"type error", [this] { write("resendEnabled: 1\n"); },
       "Failed to unmarshal YAML: yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!int `1` into bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a file or a directory and accepts that there is none. Without it, the directory made
    // by one case would block the file that the next one writes.
    std::filesystem::remove_all(dir_ / "config.yaml");
    c.prepare();
    Config config;
    // A value that differs from the default, so that a record reset to defaults is noticed as well
    // as one overwritten.
    config.Tid = "kept";
    Status read = readConfig(config);
    ASSERT_FALSE(read.has_value());
    // Only the start is compared, because the system's own error text follows it and varies
    // between platforms.
    EXPECT_TRUE(read.error().message.starts_with(c.prefix)) << read.error().message;
    EXPECT_EQ(config.Tid, "kept");
  }
}

TEST(ConfigControlHostsTest, TakesAListOfHostsWithTheToken) {
  const std::pair<std::string, std::vector<std::string>> good[] = {
      {"control: 0\ncontrolToken: t\ncontrolHosts: [tavrin.example, 'proxy.example:8443', "
       "'[::1]:9', 10.0.0.5, 8181]\n",
       {"tavrin.example", "proxy.example:8443", "[::1]:9", "10.0.0.5", "8181"}},
      {"control: 0\ncontrolHosts:\n", {}},
      {"control: 0\ncontrolHosts: []\n", {}},
      // Without control nothing listens, and nothing needs the token.
      {"controlHosts:\n  - tavrin.example\n", {"tavrin.example"}},
  };
  for (const auto& [yaml, hosts] : good) {
    SCOPED_TRACE(yaml);
    Result<Config> got = parseConfig(yaml);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value().ControlHosts, hosts);
  }
  const BadCase bad[] = {
      {"without the token", "control: 0\ncontrolHosts: [tavrin.example]\n",
       "line 2: controlHosts lets other names in: set controlToken too"},
      {"not a list", "controlToken: t\ncontrolHosts: tavrin.example\n",
       "line 2: cannot unmarshal !!str `tavrin.example` into []string"},
      {"a mapping", "controlHosts: {a: b}\n", "line 1: cannot unmarshal !!map into []string"},
      {"each item checked",
       "controlHosts:\n  - ok.example\n  - [x]\n  - 'https://x'\n  - ''\n  - 'a:99999'\n"
       "  - '::1'\n  - 'a b'\n",
       "line 3: cannot unmarshal !!seq into string\n"
       "  line 4: controlHosts `https://x` holds a scheme, path, query or user part\n"
       "  line 5: controlHosts `` holds an empty host\n"
       "  line 6: controlHosts `a:99999` holds no port from 0 to 65535\n"
       "  line 7: controlHosts `::1` holds an IPv6 host without brackets ([::1]:PORT)\n"
       "  line 8: controlHosts `a b` holds a blank or control character"},
  };
  for (const BadCase& c : bad) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "yaml: unmarshal errors:\n  " + c.error);
  }
}

}  // namespace
}  // namespace tavrin::domain
