/*
 * Checks scenario rules from their text form through to the plan made for a request, and the host
 * setting of the same configuration. Most tests parse a short configuration, build the expected
 * rule or message by hand and compare the whole of it, so a changed default or a changed word
 * fails too. The JSON tests use the YAML reading as their reference, which ties the two forms
 * together. Tests of `decide` feed it a scripted queue of random draws, so both the outcome and
 * the number of draws taken are fixed.
 */
#include "domain/scenario.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>

#include "domain/config.h"

namespace tavrin::domain {
namespace {

using std::chrono::milliseconds;

// Masks of one kind each; a rule that lists several types holds them joined with |, so PAY and
// VOID together compare equal to kPay | kVoid.
constexpr unsigned kPay = requestKindBit(RequestKind::Pay);
constexpr unsigned kRefund = requestKindBit(RequestKind::Refund);
constexpr unsigned kVoid = requestKindBit(RequestKind::Void);

// A text that fails to parse marks the test as failed but does not stop it: the caller then gets
// an empty list and has to check for that before it reads an element.
std::vector<Scenario> rulesOf(const std::string& yaml) {
  Result<Config> got = parseConfig(yaml);
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got ? got.value().Scenarios : std::vector<Scenario>{};
}

TEST(ScenarioTest, ReadsRules) {
  struct Case {
    const char* name;
    std::string yaml;
    // Applied to a default-built Scenario, so members a case does not mention are checked to have
    // kept their defaults.
    std::function<void(Scenario&)> expect;  // changes from a default rule
  };
  const Case cases[] = {
      {"empty rule matches everything", "scenarios:\n  - {}\n", [](Scenario&) {}},
      {"one type", "scenarios: [{type: REFUND}]", [](Scenario& s) { s.Types = kRefund; }},
      {"list of types", "scenarios: [{type: [PAY, VOID]}]",
       [](Scenario& s) { s.Types = kPay | kVoid; }},
      {"amount stays as written", "scenarios: [{amount: 10.00, amountEndsWith: .04}]",
       [](Scenario& s) { s.Amount = "10.00"; s.AmountEndsWith = ".04"; }},
      {"empty amount matches a missing one", "scenarios: [{amount: ~}]",
       [](Scenario& s) { s.Amount = ""; }},
      {"probability as a fraction and as 1", "scenarios: [{probability: 0.01}, {probability: 1}]",
       [](Scenario& s) { s.Probability = 0.01; }},
      {"outcome", "scenarios: [{result: FAILED, responseCode: 05, reduced: yes}]",
       [](Scenario& s) { s.Result = "FAILED"; s.ResponseCode = "05"; s.Reduced = true; }},
      {"delays", "scenarios: [{ackDelay: 250ms, adviceDelay: 1s..1m}]",
       [](Scenario& s) {
         // A single duration fills both ends, which is how a fixed delay is told from a range and
         // why it costs no random draw later.
         s.AckDelay = {milliseconds(250), milliseconds(250)};
         // The two ends may use different units: 1s..1m becomes 1000 to 60000 milliseconds.
         s.AdviceDelay = {milliseconds(1000), milliseconds(60000)};
       }},
      {"messages and disconnect", "scenarios: [{ack: none, advice: twice, disconnect: afterAdvice}]",
       [](Scenario& s) {
         s.SendAck = false;
         s.Advice = AdviceCount::Twice;
         s.DisconnectAt = Disconnect::AfterAdvice;
       }},
      {"merged rule with own member winning",
       "slow: &slow {ackDelay: 2s, result: ERROR}\nscenarios:\n  - <<: *slow\n    result: FAILED\n",
       [](Scenario& s) {
         // The merged mapping supplies ackDelay 2s and result ERROR; the rule's own result FAILED
         // replaces the second, while the delay comes through untouched.
         s.AckDelay = {milliseconds(2000), milliseconds(2000)};
         s.Result = "FAILED";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Scenario> rules = rulesOf(c.yaml);
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(rules.empty());
    Scenario want;
    c.expect(want);
    // Only the first rule is compared. In the probability case the second rule, with probability
    // 1, merely has to be accepted by the parser.
    EXPECT_EQ(rules.front(), want);
  }
  // An empty list and a key without a value both mean no rules, and neither is an error.
  EXPECT_TRUE(rulesOf("scenarios: []\n").empty());
  EXPECT_TRUE(rulesOf("scenarios:\n").empty());
}

// Each case compares the complete message, so it pins the line number, the wording and the fact
// that one bad node gives exactly one entry.
TEST(ScenarioTest, ReportsEveryBadRuleWithItsLine) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string entry;
  };
  const Case cases[] = {
      {"not a list", "scenarios: {type: PAY}\n",
       "line 1: cannot unmarshal !!map into scenarios (a list of rules)"},
      {"rule not a mapping", "scenarios:\n  - PAY\n",
       "line 2: cannot unmarshal !!str `PAY` into a scenario rule (a mapping)"},
      {"unknown member", "scenarios:\n  - type: PAY\n    colour: red\n",
       "line 3: unknown member `colour` in a scenario"},
      {"unknown type", "scenarios: [{type: [PAY, SALE]}]\n",
       "line 1: cannot unmarshal !!str `SALE` into a request type (PAY, REFUND, VOID or RESEND)"},
      {"unknown result", "scenarios: [{result: DECLINED}]\n",
       "line 1: cannot unmarshal !!str `DECLINED` into a result (SUCCESS, ERROR, FAILED or "
       "CANCELLED)"},
      {"unknown disconnect", "scenarios: [{disconnect: later}]\n",
       "line 1: cannot unmarshal !!str `later` into a disconnect point (beforeAck, afterAck or "
       "afterAdvice)"},
      {"unknown advice word", "scenarios: [{advice: thrice}]\n",
       "line 1: cannot unmarshal !!str `thrice` into an advice choice (once, none or twice)"},
      {"probability above 1", "scenarios: [{probability: 1.5}]\n",
       "line 1: probability 1.5 is not between 0 and 1"},
      {"negative probability", "scenarios: [{probability: -1}]\n",
       "line 1: probability -1 is not between 0 and 1"},
      {"probability as text", "scenarios: [{probability: '0.5'}]\n",
       "line 1: cannot unmarshal !!str `0.5` into a probability (a number from 0 to 1)"},
      {"duration without unit", "scenarios: [{ackDelay: 5}]\n",
       "line 1: invalid duration `5` (a number with a unit: ms, s, m or h, such as 250ms or 1.5s)"},
      {"range backwards", "scenarios: [{adviceDelay: 5s..1s}]\n",
       "line 1: delay range `5s..1s` starts after it ends"},
      {"reduced not a truth value", "scenarios: [{reduced: sometimes}]\n",
       "line 1: cannot unmarshal !!str `sometimes` into bool"},
      {"response code as a list", "scenarios: [{responseCode: [1]}]\n",
       "line 1: cannot unmarshal !!seq into string"},
  };
  // The configuration reader puts this heading before the entries and indents each of them by two
  // spaces.
  const std::string head = "yaml: unmarshal errors:\n  ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> got = parseConfig(c.yaml);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, head + c.entry);
  }
  // All errors of the file come together, the usual type errors included.
  Result<Config> got = parseConfig(
      "preloadMenu: maybe\nscenarios:\n  - type: SALE\n  - advice: thrice\n    foo: 1\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            head + "line 1: cannot unmarshal !!str `maybe` into bool\n  " +
                "line 3: cannot unmarshal !!str `SALE` into a request type (PAY, REFUND, VOID or "
                "RESEND)\n  " +
                "line 4: cannot unmarshal !!str `thrice` into an advice choice (once, none or "
                "twice)\n  " +
                "line 5: unknown member `foo` in a scenario");
}

// Rules given as JSON read as the same rules written in config.yaml, with
// the same words for what is refused (without line numbers), and a rule
// written back as JSON reads again to itself.
TEST(ScenarioJsonTest, ReadsAsTheConfigurationDoes) {
  // Pairs of texts that must give equal rules. A bare JSON 5 matches a plain YAML 5, and JSON null
  // matches ~, because both sides pass through the same kind of node.
  struct Case {
    const char* json;
    const char* yaml;
  } same[] = {
      {"{}", "{}"},
      {R"({"type":"REFUND"})", "{type: REFUND}"},
      {R"({"type":["PAY","VOID"],"amount":"10.00","amountEndsWith":".04"})",
       "{type: [PAY, VOID], amount: 10.00, amountEndsWith: .04}"},
      {R"({"amount":null})", "{amount: ~}"},
      {R"({"probability":0.01})", "{probability: 0.01}"},
      {R"({"result":"ERROR","responseCode":"05","reduced":true})",
       "{result: ERROR, responseCode: '05', reduced: yes}"},
      {R"({"responseCode":5})", "{responseCode: 5}"},
      {R"({"ackDelay":"250ms","adviceDelay":"1s..1m"})", "{ackDelay: 250ms, adviceDelay: 1s..1m}"},
      {R"({"ack":"none","advice":"twice","disconnect":"afterAdvice"})",
       "{ack: none, advice: twice, disconnect: afterAdvice}"},
  };
  for (const Case& c : same) {
    SCOPED_TRACE(c.json);
    Result<std::vector<Scenario>> got = scenariosFromJson(c.json, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The YAML side is wrapped into a list of one, the same shape that a single JSON rule is given
    // before conversion.
    const std::vector<Scenario> want = rulesOf(std::string("scenarios: [") + c.yaml + "]");
    ASSERT_EQ(got.value().size(), 1u);
    EXPECT_EQ(got.value(), want);
    // The round trip starts from the rule read from YAML, so a member that scenarioToJson drops or
    // misspells shows up as a difference or a refusal.
    Result<std::vector<Scenario>> again = scenariosFromJson(scenarioToJson(want[0]), false);
    ASSERT_TRUE(again.has_value()) << scenarioToJson(want[0]);
    EXPECT_EQ(again.value(), want);
  }
  Result<std::vector<Scenario>> list =
      scenariosFromJson(R"([{"type":"PAY"},{"advice":"none"}])", true);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list.value(), rulesOf("scenarios: [{type: PAY}, {advice: none}]"));
  EXPECT_TRUE(scenariosFromJson("[]", true).value().empty());

  struct Refused {
    const char* json;
    // Says whether the text is read as an array of rules or as one rule. The last two cases set it
    // against the shape of their text to reach the two shape errors.
    bool list;
    const char* words;
  } refused[] = {
      {R"({"type":["PAY","SALE"]})", false,
       "cannot unmarshal !!str `SALE` into a request type (PAY, REFUND, VOID or RESEND)"},
      {R"({"colour":"red","advice":"thrice"})", false,
       "unknown member `colour` in a scenario; cannot unmarshal !!str `thrice` into an advice "
       "choice (once, none or twice)"},
      {R"({"probability":"0.5"})", false,
       "cannot unmarshal !!str `0.5` into a probability (a number from 0 to 1)"},
      {R"({"ackDelay":5})", false,
       "invalid duration `5` (a number with a unit: ms, s, m or h, such as 250ms or 1.5s)"},
      {R"({"reduced":"yes"})", false, "cannot unmarshal !!str `yes` into bool"},
      {R"(["PAY"])", true, "cannot unmarshal !!str `PAY` into a scenario rule (a mapping)"},
      {R"([{}])", false, "a rule is a JSON object"},
      {R"({})", true, "rules are a JSON array of objects"},
  };
  // The string "yes" is refused for `reduced` although plain yes is accepted in YAML: a JSON
  // string becomes a quoted scalar, which is not read as a truth value. The string "0.5" fails as
  // a probability for the same reason.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.json);
    Result<std::vector<Scenario>> got = scenariosFromJson(r.json, r.list);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, r.words);
  }
  // In the third text a whole object has been read before the stray x, so a root node already
  // exists; the text must still be refused because the read as a whole failed.
  for (const char* notJson : {"", "{", "{\"type\":\"PAY\"} x", "nul"}) {
    Result<std::vector<Scenario>> got = scenariosFromJson(notJson, false);
    ASSERT_FALSE(got.has_value()) << notJson;
    // Only a fragment is looked for, as the rest of the message is worded by the JSON library.
    EXPECT_NE(got.error().message.find("parse error"), std::string::npos) << got.error().message;
  }
}

TEST(ScenarioTest, ParsesDurations) {
  // Marks the edges: 0.0004s is 0.4 ms and comes out as 0, and 24h is itself still allowed while
  // 25h below is not.
  const std::pair<const char*, long long> good[] = {
      {"0", 0}, {"250ms", 250}, {"2s", 2000}, {"1.5s", 1500}, {"1m", 60000},
      {"2h", 7200000}, {"0.0004s", 0}, {"24h", 86400000},
  };
  for (const auto& [text, ms] : good) {
    SCOPED_TRACE(text);
    Result<milliseconds> got = parseDuration(text);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value().count(), ms);
  }
  // These go through parseDelay, so the same loop covers bad single durations and ranges with one
  // end missing. The number with twenty digits checks that a huge value is refused and does not
  // wrap around.
  for (const char* text : {"", "5", "s", "1.s", ".5s", "-1s", "1 s", "1sec", "1e3ms", "25h",
                           "99999999999999999999h", "1s..", "..1s"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseDelay(text).has_value());
  }
  // Equal ends are a valid range; only a start beyond the end is refused.
  Result<Delay> range = parseDelay("1s..1s");
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range.value().Min, range.value().Max);
}

// Draws handed out in order; running out is a test failure.
struct Draws {
  std::deque<double> values;
  int used = 0;
  // The returned function keeps a pointer to this object, so the Draws must outlive each call made
  // through it.
  Draw draw() {
    return [this] {
      ++used;
      if (values.empty()) {
        ADD_FAILURE() << "more draws than expected";
        // A value is still needed after the failure is recorded, because front() on an empty deque
        // is undefined.
        return 0.0;
      }
      double v = values.front();
      values.pop_front();
      return v;
    };
  }
};

// Rule numbers in the expectations are the positions marked beside the rules, counted from 1.
// Order matters: a refund of 10.00 fits rules 1 and 2, and the earlier one has to win.
TEST(ScenarioTest, FirstMatchingRuleDecides) {
  std::vector<Scenario> rules = rulesOf(
      "scenarios:\n"
      "  - {type: REFUND, result: FAILED}\n"                // 1
      "  - {amount: '10.00', responseCode: '05'}\n"         // 2
      "  - {amountEndsWith: '.04', advice: none}\n"         // 3
      "  - {type: [PAY, VOID], probability: 0.25, ack: none}\n"  // 4
      "  - {type: PAY, probability: 0}\n"                   // 5
      "  - {type: PAY, adviceDelay: 1s..3s}\n");            // 6
  struct Case {
    const char* name;
    RequestKind type;
    std::string amount;
    // Exactly the draws that `decide` should take, in order; one too many fails inside draw() and
    // one too few is caught after the call.
    std::deque<double> draws;
    int rule;
  };
  // In the fall-through case a payment of "1" reaches rule 4, where the draw 0.25 is not below
  // 0.25 and misses. Rule 5 has probability 0 and takes no draw. Rule 6 then matches and spends
  // 0.0 on its delay range. The void of "10" does not equal "10.00", misses rule 4 with 0.9 and
  // ends with rule 0.
  const Case cases[] = {
      {"type before amount", RequestKind::Refund, "10.00", {}, 1},
      {"amount byte for byte", RequestKind::Pay, "10.00", {}, 2},
      {"amount not as a number", RequestKind::Void, "10", {0.9}, 0},
      {"suffix", RequestKind::Resend, "7.04", {}, 3},
      {"probability hit", RequestKind::Void, "1", {0.2}, 4},
      {"probability miss falls through", RequestKind::Pay, "1", {0.25, 0.0}, 6},
      {"no rule for a resend", RequestKind::Resend, "1", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draws draws{c.draws};
    Plan plan = decide(c.type, c.amount, rules, draws.draw());
    EXPECT_EQ(plan.Rule, c.rule);
    EXPECT_TRUE(draws.values.empty()) << "draws left over";
  }
}

TEST(ScenarioTest, PlanCarriesTheRuleAndItsDraws) {
  std::vector<Scenario> rules = rulesOf(
      "scenarios:\n"
      "  - {ackDelay: 1s..3s, adviceDelay: 500ms, result: ERROR, responseCode: '91', "
      "advice: twice, disconnect: afterAck}\n");
  // One draw is enough: the probability is the default 1 and adviceDelay is fixed, so only the
  // ackDelay range asks for a number.
  Draws draws{{0.5}};
  Plan plan = decide(RequestKind::Pay, "1", rules, draws.draw());
  EXPECT_EQ(plan.Rule, 1);
  // Halfway between 1000 and 3000 ms: 1000 + 0.5 * 2000 = 2000.
  EXPECT_EQ(plan.AckDelay, milliseconds(2000));
  EXPECT_EQ(plan.AdviceDelay, milliseconds(500));
  EXPECT_TRUE(plan.SetsOutcome());
  // The text names the delay that was drawn, 2s, and not the range 1s..3s of the rule.
  EXPECT_EQ(describe(plan),
            "result ERROR, responseCode \"91\", ackDelay 2s, adviceDelay 500ms, advice twice, "
            "disconnect afterAck");

  // The ends of a range are both reachable.
  for (double d : {0.0, 0.99999999}) {
    // A draw stays below 1, yet one just under it has to give 3000; cutting 1000 + d * 2000 down
    // to whole milliseconds would stop at 2999.
    Draws edge{{d}};
    Plan p = decide(RequestKind::Pay, "1", rules, edge.draw());
    EXPECT_EQ(p.AckDelay, milliseconds(d == 0 ? 1000 : 3000));
  }

  // The temporary Draws lives until the end of the full statement, which is long enough for the
  // call. Being empty, it also proves that no draw is taken.
  Plan none = decide(RequestKind::Pay, "1", {}, Draws{}.draw());
  EXPECT_EQ(none.Rule, 0);
  EXPECT_FALSE(none.SetsOutcome());
  Plan empty = decide(RequestKind::Pay, "1", rulesOf("scenarios: [{}]"), Draws{}.draw());
  EXPECT_EQ(describe(empty), "no change");
}

TEST(ConfigIrisBankHostTest, TakesAHostAndRefusesAnythingElse) {
  // An empty configuration and a key without a value both keep the default host.
  EXPECT_EQ(parseConfig("").value().IrisBankHost, kDefaultIrisBankHost);
  EXPECT_EQ(parseConfig("irisBankHost:\n").value().IrisBankHost, kDefaultIrisBankHost);
  for (const char* host : {"bank.example", "bank.example:8443", "10.0.0.1:80", "[::1]:8443"}) {
    SCOPED_TRACE(host);
    // The single quotes keep YAML from taking [::1] for a list.
    Result<Config> got = parseConfig(std::string("irisBankHost: '") + host + "'\n");
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value().IrisBankHost, host);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"https://bank.example", "a scheme, path, query or user part"},
      {"bank.example/demo", "a scheme, path, query or user part"},
      {"bank.example?x=1", "a scheme, path, query or user part"},
      {"user@bank.example", "a scheme, path, query or user part"},
      {"bank example", "a blank or control character"},
      {"bank.example\\t", "a blank or control character"},
  };
  for (const auto& [host, problem] : bad) {
    SCOPED_TRACE(host);
    Result<Config> got = parseConfig(std::string("tid: x\nirisBankHost: \"") + host + "\"\n");
    ASSERT_FALSE(got.has_value());
    std::string shown = host;
    // The message shows the decoded value, so the backslash and t of the table entry are replaced
    // by one tab before comparing.
    if (shown.ends_with("\\t")) shown.replace(shown.size() - 2, 2, "\t");
    EXPECT_EQ(got.error().message, "yaml: unmarshal errors:\n  line 2: irisBankHost `" + shown +
                                       "` holds " + problem);
  }
}

}  // namespace
}  // namespace tavrin::domain
