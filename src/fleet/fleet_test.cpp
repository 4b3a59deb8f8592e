#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "fleet/options.h"
#include "fleet/runner.h"
#include "fleet/terminals.h"

namespace tavrin::fleet {
namespace {

domain::Config configWithTid(std::string tid) {
  domain::Config config;
  config.Tid = std::move(tid);
  config.Mid = "M1";
  config.Token = "secret";
  config.Card = "4111";
  config.Batch = "7";
  return config;
}

std::vector<std::string> tids(const std::vector<Terminal>& terminals) {
  std::vector<std::string> out;
  for (const Terminal& t : terminals) out.push_back(t.Tid);
  return out;
}

TEST(FleetTerminalsTest, CountsTheTrailingNumberUpKeepingItsWidth) {
  struct Case {
    std::string tid;
    std::size_t count;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"T0000001", 3, {"T0000001", "T0000002", "T0000003"}},
      {"T0000009", 2, {"T0000009", "T0000010"}},
      {"POS-98", 3, {"POS-98", "POS-99", "POS-100"}},
      {"7", 2, {"7", "8"}},
      {"A1B099999999999999999999", 2, {"A1B099999999999999999999", "A1B100000000000000000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tid);
    Result<std::vector<Terminal>> got = countedTerminals(configWithTid(c.tid), c.count);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(tids(got.value()), c.want);
    EXPECT_EQ(got.value().back().Token, "secret");
  }
  EXPECT_FALSE(countedTerminals(configWithTid("TERM"), 2).has_value());
  EXPECT_FALSE(countedTerminals(configWithTid(""), 2).has_value());
  EXPECT_FALSE(countedTerminals(configWithTid("T1"), 0).has_value());
}

TEST(FleetTerminalsTest, ReadsCsvWithMissingColumnsFromTheConfiguration) {
  const domain::Config config = configWithTid("T0");
  Result<std::vector<Terminal>> got = terminalsFromCsv(
      "\xEF\xBB\xBFtoken,tid\r\n"
      "\"a,\"\"b\"\"\",T1\r\n"
      "\r\n"
      "\"multi\nline\",T2\n"
      ",T3",
      config);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const std::vector<Terminal>& t = got.value();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(tids(t), (std::vector<std::string>{"T1", "T2", "T3"}));
  EXPECT_EQ(t[0].Token, "a,\"b\"");
  EXPECT_EQ(t[1].Token, "multi\nline");
  EXPECT_EQ(t[2].Token, "");
  EXPECT_EQ(t[2].Mid, "M1");
  EXPECT_EQ(t[2].Card, "4111");
}

TEST(FleetTerminalsTest, MalformedCsvNamesTheLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "the terminals file is empty"},
      {"tid\n", "line 1: no terminal after the header"},
      {"tid,colour\nT1,red\n", "line 1: unknown column \"colour\" (the columns are tid, mid, "
                               "token, card and batch)"},
      {"tid,TID\n", "line 1: unknown column \"TID\" (the columns are tid, mid, token, card and "
                    "batch)"},
      {"tid,mid,tid\n", "line 1: column \"tid\" appears twice"},
      {"tid,mid\nT1,M\nT2\n", "line 3: 1 fields where the header has 2"},
      {"tid\nT1\n\"T2\n", "line 3: a quoted field is not closed"},
      {"tid\nT\"1\n", "line 2: a quote inside an unquoted field"},
      {"tid,mid\n\"T1\"x,M\n", "line 2: text after a quoted field"},
      {"tid\nT1\nT2\nT1\n", "line 4: tid \"T1\" is already on line 2"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    Result<std::vector<Terminal>> got = terminalsFromCsv(text, configWithTid("T0"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, error);
  }
}

TEST(FleetTerminalsTest, ShardsTogetherHoldEveryTerminalExactlyOnce) {
  Result<std::vector<Terminal>> all = countedTerminals(configWithTid("T001"), 101);
  ASSERT_TRUE(all.has_value());
  for (std::size_t n : {1u, 2u, 3u, 7u, 100u, 101u, 150u}) {
    SCOPED_TRACE(n);
    std::multiset<std::string> seen;
    std::size_t largest = 0, smallest = all.value().size();
    for (std::size_t k = 0; k < n; ++k) {
      std::vector<Terminal> shard = shardOf(all.value(), k, n);
      largest = std::max(largest, shard.size());
      smallest = std::min(smallest, shard.size());
      for (const Terminal& t : shard) seen.insert(t.Tid);
    }
    std::vector<std::string> want = tids(all.value());
    std::sort(want.begin(), want.end());
    // Sorted with repeats kept: a terminal in two shards or in none shows.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), want);
    EXPECT_LE(largest - smallest, 1u);  // shards differ by one terminal at most
  }
  EXPECT_EQ(tids(shardOf(all.value(), 1, 50)), (std::vector<std::string>{"T002", "T052"}));
}

TEST(FleetOptionsTest, ReadsTheFleetsOwnOptions) {
  domain::Config config;
  auto parse = [&](std::vector<std::string> words) {
    return parseSwitches("tavrin-fleet", words, false, fleetOptions());
  };
  SwitchOutcome outcome = parse({"-no-ssl", "-count", "300", "-ramp=50.5", "-duration", "10m",
                                 "-reconnect", "-report", "r.json", "-trace=t", "-shard", "2/5"});
  ASSERT_FALSE(outcome.exit) << outcome.errorText;
  Options options;
  ASSERT_TRUE(readFleetOptions(outcome, options).has_value());
  EXPECT_TRUE(options.arguments.NoSsl);
  EXPECT_EQ(options.count, 300u);
  EXPECT_DOUBLE_EQ(options.ramp, 50.5);
  EXPECT_EQ(options.duration, std::chrono::minutes(10));
  EXPECT_TRUE(options.reconnect);
  EXPECT_EQ(options.reportFile, "r.json");
  EXPECT_EQ(options.traceDir, "t");
  EXPECT_EQ(options.shardIndex, 2u);
  EXPECT_EQ(options.shardCount, 5u);

  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "give -count N or -terminals FILE"},
      {{"-count", "2", "-terminals", "f.csv"}, "give either -count or -terminals, not both"},
      {{"-count", "0"}, "invalid value \"0\" for -count: a whole number of at least 1"},
      {{"-count", "1e3"}, "invalid value \"1e3\" for -count: a whole number of at least 1"},
      {{"-count=2", "-ramp", "0"},
       "invalid value \"0\" for -ramp: a number of connections per second above 0"},
      {{"-count=2", "-duration", "10"},
       "invalid value \"10\" for -duration: invalid duration `10` (a number with a unit: ms, "
       "s, m or h, such as 250ms or 1.5s)"},
      {{"-count=2", "-duration", "25h"},
       "invalid value \"25h\" for -duration: duration `25h` is longer than 24h"},
      {{"-count=2", "-duration", "0"}, "invalid value \"0\" for -duration: a duration above 0"},
      {{"-count=2", "-shard", "5/5"}, "invalid value \"5/5\" for -shard: K/N with 0 <= K < N"},
      {{"-count=2", "-shard", "1/0"}, "invalid value \"1/0\" for -shard: K/N with 0 <= K < N"},
      {{"-count=2", "-shard", "1"}, "invalid value \"1\" for -shard: K/N with 0 <= K < N"},
  };
  for (const auto& [words, error] : bad) {
    SCOPED_TRACE(error);
    SwitchOutcome o = parse(words);
    ASSERT_FALSE(o.exit) << o.errorText;
    Options opts;
    Status read = readFleetOptions(o, opts);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, error);
  }
  // A value option at the end of the line lacks its value.
  SwitchOutcome missing = parse({"-count"});
  EXPECT_TRUE(missing.exit);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_TRUE(missing.errorText.starts_with("flag needs an argument: -count\nUsage of "));
  // The usage text lists the fleet's options among the switches.
  SwitchOutcome help = parse({"-h"});
  EXPECT_NE(help.errorText.find("  -count N\n    \tRun N terminals"), std::string::npos);
  EXPECT_NE(help.errorText.find("  -reconnect\n    \t"), std::string::npos);
  // tavrin's own usage text is unchanged by them.
  EXPECT_EQ(parseSwitches("tavrin", {"-h"}, false).errorText.find("-count"), std::string::npos);
}

TEST(FleetRunnerTest, ClassifiesConnectFailures) {
  const std::pair<const char*, Outcome> cases[] = {
      {"Couldn't connect to server: Failed to connect to 127.0.0.1 port 1", Outcome::Refused},
      {"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: unable to "
       "get local issuer certificate",
       Outcome::TlsCertificate},
      {"SSL connect error: OpenSSL/3.0.15: error:0A00010B:SSL routines::wrong version number",
       Outcome::TlsHandshake},
      {"Couldn't resolve host name: Could not resolve host: nowhere.invalid",
       Outcome::ConnectOther},
      {"dial tcp 127.0.0.1:x: invalid port", Outcome::ConnectOther},
  };
  for (const auto& [error, outcome] : cases) {
    SCOPED_TRACE(error);
    EXPECT_EQ(classifyConnectFailure(error), outcome);
  }
}

}  // namespace
}  // namespace tavrin::fleet
