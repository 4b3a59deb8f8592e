#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fleet/options.h"
#include "fleet/runner.h"
#include "fleet/terminals.h"

namespace tavrin::fleet {
namespace {

// Gives each field its own recognisable value, so that a test can tell when a terminal took a
// field from the configuration.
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

// Only the digits at the very end are counted up; what stands before them is kept. T0000009
// becomes T0000010 at the same width, while POS-99 has no digit to spare and grows to POS-100. In
// the last row the carry runs through all the nines into the leading zero, so the width holds, and
// the 1 before the B is not touched.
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
    // The last terminal is the one counted furthest from the configured tid; it must still carry
    // the configuration's other fields.
    EXPECT_EQ(got.value().back().Token, "secret");
  }
  // A tid without a digit at its end gives nothing to count from, and a count of 0 is an error
  // rather than an empty list.
  EXPECT_FALSE(countedTerminals(configWithTid("TERM"), 2).has_value());
  EXPECT_FALSE(countedTerminals(configWithTid(""), 2).has_value());
  EXPECT_FALSE(countedTerminals(configWithTid("T1"), 0).has_value());
}

TEST(FleetTerminalsTest, ReadsCsvWithMissingColumnsFromTheConfiguration) {
  const domain::Config config = configWithTid("T0");
  // One text holds several hard cases: a byte order mark before the header, columns in another
  // order, CRLF mixed with LF, a doubled quote and a comma inside quotes, a blank line to skip, a
  // line break inside a field, and a last row with no line end.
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
  // The configuration fills in absent columns only. This row has a token column with nothing in
  // it, so the token stays empty and does not become "secret", while Mid and Card come from the
  // configuration.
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

// Covers shard counts below, equal to and above the 101 terminals. With 7 shards, three hold 15
// terminals and four hold 14; with 150 shards, 49 are empty and the rest hold one.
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
    // The multiset is walked in sorted order, so the expected list has to be in that order as
    // well.
    std::sort(want.begin(), want.end());
    // Sorted with repeats kept: a terminal in two shards or in none shows.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.end()), want);
    EXPECT_LE(largest - smallest, 1u);  // shards differ by one terminal at most
  }
  // Positions start at 0: shard 1 of 50 takes positions 1 and 51, which are T002 and T052.
  EXPECT_EQ(tids(shardOf(all.value(), 1, 50)), (std::vector<std::string>{"T002", "T052"}));
}

TEST(FleetOptionsTest, ReadsTheFleetsOwnOptions) {
  domain::Config config;
  auto parse = [&](std::vector<std::string> words) {
    return parseSwitches("tavrin-fleet", words, false, fleetOptions());
  };
  // Mixes both spellings of a value, "-count 300" and "-ramp=50.5", with a plain switch and with
  // -reconnect, which takes no value.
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

  // Rows about the other options also give -count=2, so that the value under test is the only
  // thing wrong with the line.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{}, "give -count N or -terminals FILE"},
      {{"-count", "2", "-terminals", "f.csv"}, "give either -count or -terminals, not both"},
      {{"-count", "0"}, "invalid value \"0\" for -count: a whole number from 1 to 1000000"},
      {{"-count", "1e3"}, "invalid value \"1e3\" for -count: a whole number from 1 to 1000000"},
      {{"-count", "1000001"},
       "invalid value \"1000001\" for -count: a whole number from 1 to 1000000"},
      {{"-count=2", "-ramp", "0"},
       "invalid value \"0\" for -ramp: a number of connections per second from 0.001 to "
       "1000000"},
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
    // The parser lets each of these lines through; the refusal must come from readFleetOptions.
    ASSERT_FALSE(o.exit) << o.errorText;
    Options opts;
    Status read = readFleetOptions(o, opts);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, error);
  }
  // A value option at the end of the line lacks its value.
  SwitchOutcome missing = parse({"-count"});
  // Here the parser itself refuses, before readFleetOptions is reached: it asks for an exit with
  // status 2 and puts the usage text after the message.
  EXPECT_TRUE(missing.exit);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_TRUE(missing.errorText.starts_with("flag needs an argument: -count\nUsage of "));
  // The usage text lists the fleet's options among the switches.
  SwitchOutcome help = parse({"-h"});
  // An option that takes a value shows the value's name after its own; -reconnect has none, so its
  // line ends right after the name.
  EXPECT_NE(help.errorText.find("  -count N\n    \tRun N terminals"), std::string::npos);
  EXPECT_NE(help.errorText.find("  -reconnect\n    \t"), std::string::npos);
  // tavrin's own usage text is unchanged by them.
  EXPECT_EQ(parseSwitches("tavrin", {"-h"}, false).errorText.find("-count"), std::string::npos);
}

// Every number that feeds the schedule's arithmetic has bounds within which
// it is computed exactly; a value outside them is a switch error naming it.
TEST(FleetOptionsTest, NumbersOutsideTheirBoundsAreRefused) {
  // EXPECT is used because a fatal ASSERT returns without a value, which does not compile in a
  // lambda that returns a Status.
  auto read = [](std::vector<std::string> words, Options& options) {
    SwitchOutcome outcome = parseSwitches("tavrin-fleet", words, false, fleetOptions());
    EXPECT_FALSE(outcome.exit) << outcome.errorText;
    return readFleetOptions(outcome, options);
  };
  // Both ends of the range are allowed, and an exponent is read as well as plain digits.
  const std::pair<std::string, double> rates[] = {
      {"0.001", 0.001}, {"1e-3", 0.001}, {"0.5", 0.5}, {"1000000", 1e6}, {"1e6", 1e6},
  };
  for (const auto& [text, rate] : rates) {
    SCOPED_TRACE(text);
    Options options;
    Status ok = read({"-count", "1000000", "-ramp", text}, options);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // Exact comparison is right here: the text and the literal are each rounded to the nearest
    // double, so they give the same one.
    EXPECT_EQ(options.ramp, rate);
    EXPECT_EQ(options.count, kMostCount);
  }
  const std::pair<std::string, std::chrono::milliseconds> durations[] = {
      {"1ms", std::chrono::milliseconds(1)},
      {"24h", std::chrono::hours(24)},
      {"1.5s", std::chrono::milliseconds(1500)},
  };
  for (const auto& [text, duration] : durations) {
    SCOPED_TRACE(text);
    Options options;
    ASSERT_TRUE(read({"-count", "1", "-duration", text}, options).has_value());
    EXPECT_EQ(options.duration, duration);
  }

  const std::string kRate = "a number of connections per second from 0.001 to 1000000";
  const std::string kCount = "a whole number from 1 to 1000000";
  // These fail for different reasons. 1e400 does not fit a double, and 18446744073709551616 is one
  // more than 64 bits hold. inf and nan do parse, and only the range check stops them. 0x10 is
  // read as 0 with "x10" left over. 86400001ms is one millisecond over 24h, and 0.4ms comes to no
  // whole millisecond, so it is refused as zero.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-ramp", "1e-10"}, "invalid value \"1e-10\" for -ramp: " + kRate},
      {{"-ramp", "0.0009"}, "invalid value \"0.0009\" for -ramp: " + kRate},
      {{"-ramp", "1000000.5"}, "invalid value \"1000000.5\" for -ramp: " + kRate},
      {{"-ramp", "1e300"}, "invalid value \"1e300\" for -ramp: " + kRate},
      {{"-ramp", "1e400"}, "invalid value \"1e400\" for -ramp: " + kRate},
      {{"-ramp", "-5"}, "invalid value \"-5\" for -ramp: " + kRate},
      {{"-ramp", "inf"}, "invalid value \"inf\" for -ramp: " + kRate},
      {{"-ramp", "nan"}, "invalid value \"nan\" for -ramp: " + kRate},
      {{"-ramp", "0x10"}, "invalid value \"0x10\" for -ramp: " + kRate},
      {{"-count", "18446744073709551616"},
       "invalid value \"18446744073709551616\" for -count: " + kCount},
      {{"-count", "-1"}, "invalid value \"-1\" for -count: " + kCount},
      {{"-duration", "86400001ms"},
       "invalid value \"86400001ms\" for -duration: duration `86400001ms` is longer than 24h"},
      {{"-duration", "1e10h"},
       "invalid value \"1e10h\" for -duration: invalid duration `1e10h` (a number with a unit: "
       "ms, s, m or h, such as 250ms or 1.5s)"},
      {{"-duration", "0.4ms"}, "invalid value \"0.4ms\" for -duration: a duration above 0"},
  };
  for (const auto& [words, error] : bad) {
    SCOPED_TRACE(error);
    Options options;
    std::vector<std::string> line = words;
    // readFleetOptions also demands a choice of terminals, so a row without -count gets a valid
    // one in front.
    if (words[0] != "-count") line.insert(line.begin(), {"-count", "1"});
    Status got = read(line, options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, error);
  }
}

// -start-at takes any time the system clock holds to the nanosecond, and
// refuses, naming the range, one it would overflow on.
TEST(FleetOptionsTest, StartAtIsWithinTheClocksRange) {
  auto read = [](const std::string& value, Options& options) {
    SwitchOutcome outcome =
        parseSwitches("tavrin-fleet", {"-count", "1", "-start-at", value}, false, fleetOptions());
    EXPECT_FALSE(outcome.exit) << outcome.errorText;
    return readFleetOptions(outcome, options);
  };
  const std::pair<std::string, std::int64_t> taken[] = {
      {"2262-04-11T23:47:16Z", 9'223'372'036'000'000'000},
      {"9223372036", 9'223'372'036'000'000'000},
      {"9223372035.999999999", 9'223'372'035'999'999'999},
      {"2262-04-12T01:47:16+02:00", 9'223'372'036'000'000'000},
      {"1797415200.123456789", 1'797'415'200'123'456'789},
      {"1797415200.1234567891", 1'797'415'200'123'456'789},
      {"2026-12-16T10:00:00.000000001Z", 1'797'415'200'000'000'001},
      {".5", 500'000'000},
      {"5.", 5'000'000'000},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"1677-09-21T00:12:44Z", -9'223'372'036'000'000'000},
  };
  for (const auto& [text, nanos] : taken) {
    SCOPED_TRACE(text);
    Options options;
    Status ok = read(text, options);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    ASSERT_TRUE(options.startAt.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(
                  options.startAt->time_since_epoch()).count(),
              nanos);
  }
  const std::string kRange = "a time from 1677-09-21T00:12:44Z to 2262-04-11T23:47:16Z";
  const std::string kForm = "RFC 3339 (2026-12-16T10:00:00Z) or seconds since the epoch";
  const std::pair<std::string, std::string> refused[] = {
      {"9999999999", kRange},
      {"2263-01-01T00:00:00Z", kRange},
      {"9999-12-31T23:59:59Z", kRange},
      {"2262-04-11T23:47:16.000000001Z", kRange},
      {"2262-04-11T23:47:17Z", kRange},
      {"9223372036.000000001", kRange},
      {"9223372037", kRange},
      {"2262-04-11T23:47:16-00:01", kRange},
      {"99999999999999999999999999", kRange},
      {"1677-09-21T00:12:43Z", kRange},
      {"0000-01-01T00:00:00Z", kRange},
      {"-5", kForm},
      {"-9999999999", kForm},
      {"1e10", kForm},
      {".", kForm},
      {"1.2.3", kForm},
      {"inf", kForm},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    Options options;
    Status got = read(text, options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "invalid value \"" + text + "\" for -start-at: " + why);
  }
}

TEST(FleetOptionsTest, RampGapIsOneOverTheRateToTheNanosecond) {
  using std::chrono::nanoseconds;
  // The rows cover both bounds, exact quotients and rounding each way: 1e9 / 3 is 333,333,333.3
  // and goes down, while 1e9 / 700,000 is 1,428.57 and goes up to 1,429.
  const std::pair<double, nanoseconds> cases[] = {
      {kLeastRamp, std::chrono::seconds(1000)},
      {kMostRamp, std::chrono::microseconds(1)},
      {0.5, std::chrono::seconds(2)},
      {3, nanoseconds(333'333'333)},
      {0.3, nanoseconds(3'333'333'333)},
      {200, std::chrono::milliseconds(5)},
      {2000, std::chrono::microseconds(500)},
      {700'000, nanoseconds(1'429)},
  };
  for (const auto& [rate, gap] : cases) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(rampGap(rate), gap);
  }
  // The last turn of the longest counted list at the slowest ramp is an
  // exact product, with room to spare in the clock's 64 bits.
  const auto last = rampGap(kLeastRamp) * static_cast<std::int64_t>(kMostCount - 1);
  // 1000 s is 10^12 ns, and the last of a million terminals waits 999,999 gaps. An eighth of the
  // 64-bit range is about 1.15 * 10^18, so the product stays below even that.
  EXPECT_EQ(last.count(), 999'999'000'000'000'000);
  EXPECT_LT(last.count(), std::numeric_limits<std::int64_t>::max() / 8);
}

TEST(FleetRunnerTest, AHeldRampMovesEveryTurnStillToComeByTheTimeHeld) {
  using std::chrono::milliseconds;
  const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
  Ramp ramp(100, 5, start);  // a turn each 10 ms; 50 ms for the first ones
  EXPECT_EQ(ramp.when(ramp.first(3)), start + milliseconds(30));
  ramp.hold(start + milliseconds(15));
  EXPECT_EQ(ramp.when(ramp.first(0)), std::nullopt);
  // A turn asked for while held is the first after the hold's start.
  const Clock::time_point asked = ramp.again(start + milliseconds(70));
  ramp.hold(start + milliseconds(20));  // held already: changes nothing
  ramp.release(start + milliseconds(115));
  ramp.release(start + milliseconds(500));  // not held: changes nothing
  EXPECT_EQ(ramp.when(ramp.first(3)), start + milliseconds(130));
  EXPECT_EQ(ramp.when(asked), start + milliseconds(150));
  EXPECT_EQ(ramp.when(ramp.again(start + milliseconds(300))), start + milliseconds(300));
}

TEST(FleetRunnerTest, LoopsFitTheTerminalsAndTheRampWithinTheCores) {
  struct Case {
    std::size_t cores, terminals;
    double ramp;
    bool tls;
    LoopPlan loops;
  } cases[] = {
      {15, 1000, 200, false, {1, 0}},       // a thousand plain terminals: one loop
      {15, 1001, 200, false, {2, 0}},
      {15, 1000, 1e6, false, {15, 0}},      // plain connects stay on the session loops
      {15, 100000, 200, false, {15, 0}},
      {15, 10000, 1000, true, {10, 1}},     // ten thousand TLS terminals: handshakes apart
      {15, 1000, 1000, true, {1, 1}},
      {15, 1000, 1001, true, {1, 2}},
      {15, 1000, 100000, true, {1, 14}},    // a burst: every core left
      {15, 15000, 100000, true, {15, 0}},   // no core left: each loop opens its own
      {12, 10000, 5000, true, {10, 2}},
      {1, 10000, 1000, true, {1, 0}},       // held to one core
      {1, 3000, 100000, true, {1, 0}},
      {2, 1000, 600, true, {1, 1}},
      {15, 3, 100000, true, {1, 3}},        // never more of either than terminals
      {15, 3, 100000, false, {3, 0}},
      {0, 0, 200, false, {1, 0}},
      {0, 0, 200, true, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + std::to_string(c.terminals) +
                 " terminals, ramp " + std::to_string(c.ramp) + (c.tls ? ", TLS" : ""));
    const LoopPlan plan = loopsFor(c.cores, c.terminals, c.ramp, c.tls);
    EXPECT_EQ(plan.sessions, c.loops.sessions);
    EXPECT_EQ(plan.openers, c.loops.openers);
  }
}

TEST(FleetRunnerTest, BackoffDoublesUpTo30sEachDrawnWithinAQuarter) {
  // Doubling 16000 would give 32000, so the base stops at 30000 and stays there.
  const long long bases[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  std::set<long long> firsts;
  for (std::size_t position : {0u, 1u, 2u, 3u, 1000u}) {
    SCOPED_TRACE(position);
    Backoff backoff(42, position);
    Backoff again(42, position);
    for (long long base : bases) {
      const long long got = backoff.next().count();
      // For a base of 1000 the pause lies from 750 to 1250. At the cap it lies from 22500 to
      // 37500, so a single pause may be longer than 30 s.
      EXPECT_GE(got, base * 3 / 4);
      EXPECT_LE(got, base * 5 / 4);
      EXPECT_EQ(again.next().count(), got);  // the same seed draws the same
    }
    // After seven pauses the base is at its cap; reset() must bring it back to 1000.
    backoff.reset();
    const long long first = backoff.next().count();
    EXPECT_GE(first, 750);
    EXPECT_LE(first, 1250);
    // A fresh Backoff with the same seed differs from the others only by its position. The set
    // drops equal values, so two positions with the same first pause would leave fewer than five.
    firsts.insert(Backoff(42, position).next().count());
  }
  // The terminals of one run draw apart.
  EXPECT_EQ(firsts.size(), 5u);
}

// Where the system has no random source, std::random_device throws: the run
// goes on, and says so.
TEST(FleetRunnerTest, PauseSeedSurvivesAMissingRandomSource) {
  // The rows are a source that works, one that throws a made-up error, and std::random_device
  // asked for a source by a name that should not exist. The lambdas capture nothing, which lets
  // them convert to a plain function pointer.
  const struct {
    std::uint64_t (*entropy)();
    bool logged;
  } cases[] = {
      {[]() -> std::uint64_t { return 7; }, false},
      {[]() -> std::uint64_t { throw std::runtime_error("random_device could not be read"); },
       true},
      {[]() -> std::uint64_t { return std::random_device("no such source")(); }, true},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    std::uint64_t seed = 0;
    EXPECT_NO_THROW(seed = pauseSeed(c.entropy));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.logged) {
      // Only the text around the brackets is matched, so the test does not depend on the reason
      // given between them.
      EXPECT_NE(err.find(" no system random source ("), std::string::npos) << err;
      EXPECT_NE(err.find("): the reconnection pauses are drawn from the clock\n"),
                std::string::npos)
          << err;
      // Pauses from that seed are as good as any.
      const long long first = Backoff(seed, 0).next().count();
      EXPECT_GE(first, 750);
      EXPECT_LE(first, 1250);
    } else {
      // A source that works is used as it is, with nothing logged.
      EXPECT_EQ(seed, 7u);
      EXPECT_EQ(err, "");
    }
  }
}

}  // namespace
}  // namespace tavrin::fleet
