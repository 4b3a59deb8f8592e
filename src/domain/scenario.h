// Behaviour scenarios: rules in config.yaml that make the terminal answer
// a request differently from its usual behaviour (another result or
// response code, a slow or missing reply, a duplicate advice, a dropped
// connection). The first rule that matches a request decides its plan;
// `decide` is pure, its random draws come from the caller.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/yaml_node.h"
#include "request_kind.h"
#include "support/result.h"

namespace tavrin::domain {

// A fixed delay (Min == Max) or a range drawn uniformly per request.
struct Delay {
  std::chrono::milliseconds Min{0};
  std::chrono::milliseconds Max{0};
  bool operator==(const Delay&) const = default;
};

enum class AdviceCount { Once, None, Twice };
enum class Disconnect { Never, BeforeAck, AfterAck, AfterAdvice };

// One rule, as written in the file; unset members change nothing.
struct Scenario {
  // Match members.
  unsigned Types = 0;  // type: requestKindBit of each kind; 0 matches every type
  std::optional<std::string> Amount;          // amount
  std::optional<std::string> AmountEndsWith;  // amountEndsWith
  double Probability = 1;                     // probability
  // Effect members.
  std::optional<std::string> Result;          // result
  std::optional<std::string> ResponseCode;    // responseCode
  bool Reduced = false;                       // reduced
  Delay AckDelay;                             // ackDelay
  Delay AdviceDelay;                          // adviceDelay
  bool SendAck = true;                        // ack: none
  AdviceCount Advice = AdviceCount::Once;     // advice: none | twice
  Disconnect DisconnectAt = Disconnect::Never;  // disconnect

  bool operator==(const Scenario&) const = default;
};

// What to do for one request. Rule 0 means no rule applied: the usual
// behaviour, no delay, one acknowledgement and one advice.
struct Plan {
  int Rule = 0;  // 1-based position of the rule in the file
  bool Queued = false;  // a rule queued for the next request: Rule is its id
  std::chrono::milliseconds AckDelay{0};
  std::chrono::milliseconds AdviceDelay{0};
  bool SendAck = true;
  AdviceCount Advice = AdviceCount::Once;
  Disconnect DisconnectAt = Disconnect::Never;
  std::optional<std::string> Result;
  std::optional<std::string> ResponseCode;
  bool Reduced = false;

  // When the rule sets an outcome (result, responseCode or reduced), it
  // replaces the trigger amounts and switches for this request.
  bool SetsOutcome() const { return Result || ResponseCode || Reduced; }
};

// Whether `rule`'s type, amount and amount suffix match a request (its
// probability aside).
bool matches(const Scenario& rule, RequestKind type, std::string_view amount);

// Returns uniform draws from [0, 1).
using Draw = std::function<double()>;

// The plan of a request of `type` with the amount text `amount`: the first
// rule whose type, amount, amount suffix and probability all match. Draws
// once for each otherwise matching rule whose probability is strictly
// between 0 and 1, then once for each range delay of the chosen rule.
Plan decide(RequestKind type, std::string_view amount,
            const std::vector<Scenario>& rules, const Draw& draw);

// The effects of a plan in a few words, for the trace line
// "Scenario N applies: ...": "ackDelay 2s, advice none", or "no change".
std::string describe(const Plan& plan);

// A duration such as "250ms", "2s", "1.5s" or "1m" (also "h"); "0" alone
// needs no unit. Fails on anything else and beyond 24 hours.
Result<std::chrono::milliseconds> parseDuration(std::string_view text);

// A duration as above, or a range "1s..5s" whose start does not exceed its
// end.
Result<Delay> parseDelay(std::string_view text);

// Converts the value of the `scenarios` key. Every offending node adds one
// entry "line N: ..." to `errors`; the rules that convert are returned.
std::vector<Scenario> convertScenarios(const yaml::Node& value,
                                       std::vector<std::string>& errors);

// The same rules written as JSON, for a program's API: `text` holds one
// rule (an object) or, with `list`, an array of them, with the members and
// forms of the `scenarios` key (a JSON number or truth value stands for
// the plain YAML scalar of the same text). Fails with the configuration's
// own words for each offending value, joined by "; ", without their line
// numbers; a text that is not JSON fails with the JSON reader's words.
Result<std::vector<Scenario>> scenariosFromJson(std::string_view text, bool list);

// A rule as a JSON object with the members of the `scenarios` key; the
// members it leaves at their defaults are left out.
std::string scenarioToJson(const Scenario& rule);

}  // namespace tavrin::domain
