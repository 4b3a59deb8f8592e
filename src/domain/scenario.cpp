#include "domain/scenario.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include "support/json.h"

namespace tavrin::domain {
namespace {

using std::chrono::milliseconds;
using yaml::Kind;
using yaml::Node;
using yaml::Tag;

// Inclusive limit: `parseDuration` refuses only what is above it, so "24h" passes and "25h" does
// not.
constexpr milliseconds kLongestDelay{24LL * 60 * 60 * 1000};

// Pairs a spelling in the configuration with the number it stands for, so that `lookUp` and
// `wordList` serve enums, bits and flags alike.
struct Word {
  std::string_view text;
  unsigned value;
};

// The values are single bits, which lets a list such as [PAY, VOID] be combined with OR. The order
// here is the order shown in error messages.
constexpr std::array<Word, 4> kTypes = {{{"PAY", requestKindBit(RequestKind::Pay)},
                                         {"REFUND", requestKindBit(RequestKind::Refund)},
                                         {"VOID", requestKindBit(RequestKind::Void)},
                                         {"RESEND", requestKindBit(RequestKind::Resend)}}};
constexpr std::array<std::string_view, 4> kResults = {"SUCCESS", "ERROR", "FAILED",
                                                      "CANCELLED"};
// `Disconnect::Never` has no word: a rule gets it by leaving the member out, and `describe` relies
// on its absence to print nothing for it.
constexpr std::array<Word, 3> kDisconnects = {
    {{"beforeAck", static_cast<unsigned>(Disconnect::BeforeAck)},
     {"afterAck", static_cast<unsigned>(Disconnect::AfterAck)},
     {"afterAdvice", static_cast<unsigned>(Disconnect::AfterAdvice)}}};
constexpr std::array<Word, 2> kAckWords = {{{"once", 1}, {"none", 0}}};
constexpr std::array<Word, 3> kAdviceWords = {
    {{"once", static_cast<unsigned>(AdviceCount::Once)},
     {"none", static_cast<unsigned>(AdviceCount::None)},
     {"twice", static_cast<unsigned>(AdviceCount::Twice)}}};

template <std::size_t N>
std::optional<unsigned> lookUp(const std::array<Word, N>& words, std::string_view text) {
  for (const Word& w : words) {
    // The comparison is exact, case included: "PAY" is found, "pay" is not.
    if (w.text == text) return w.value;
  }
  return std::nullopt;
}

template <std::size_t N>
std::string wordList(const std::array<Word, N>& words) {
  std::string list;
  for (std::size_t i = 0; i < N; ++i) {
    // The last word is joined by " or ", the others by a comma: three words give "once, none or
    // twice".
    if (i > 0) list += i + 1 == N ? " or " : ", ";
    list += words[i].text;
  }
  return list;
}

std::string formatDuration(milliseconds d) {
  long long ms = d.count();
  // Zero is a multiple of 60000 too, so it is excluded here and comes out as "0s". The largest
  // unit that divides evenly is used: 60000 gives "1m", 90000 gives "90s", 1500 gives "1500ms".
  if (ms != 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

milliseconds drawDelay(const Delay& delay, const Draw& draw) {
  // A fixed delay returns before touching `draw`, which keeps the number of draws per request
  // predictable for callers that script them.
  if (delay.Min == delay.Max) return delay.Min;
  auto span = static_cast<double>((delay.Max - delay.Min).count());
  // Adding 1 makes `Max` itself reachable. For 1s..3s the span is 2000, so a draw of 0.5 gives
  // floor(0.5 * 2001) = 1000 and a delay of 2000ms.
  auto extra = static_cast<long long>(std::floor(draw() * (span + 1)));
  // The cap keeps the result within `Max` even if the multiplication rounds up to span + 1.
  return delay.Min + milliseconds(std::min<long long>(extra, (delay.Max - delay.Min).count()));
}

// --- conversion from YAML ---------------------------------------------------

// Collects the errors of one rule with the line of the node at fault.
class RuleReader {
 public:
  // Keeps a reference, so the error list has to outlive the reader.
  explicit RuleReader(std::vector<std::string>& errors) : errors_(errors) {}

  void fail(const Node& node, std::string_view text) {
    errors_.push_back("line " + std::to_string(node.line) + ": " + std::string(text));
  }

  void wrong(const Node& node, std::string_view into) {
    errors_.push_back(yaml::typeError(node, yaml::resolve(node).tag, into));
  }

  // Text as written, the null forms giving the empty text.
  std::optional<std::string> text(const Node& node, std::string_view into) {
    if (node.kind != Kind::Scalar) {
      wrong(node, into);
      return std::nullopt;
    }
    // Returns the written characters even when they look like a number, so 05 stays "05" and 10.00
    // keeps its zeros. A null gives an empty string, which is a set value and differs from the
    // nullopt of a failure.
    return yaml::resolve(node).tag == Tag::Null ? std::string() : node.value;
  }

  // Converts a scalar through one of the word tables. An empty result means that the error is
  // already recorded, so callers just leave the member alone.
  template <std::size_t N>
  std::optional<unsigned> word(const Node& node, const std::array<Word, N>& words,
                               std::string_view what) {
    std::optional<std::string> written = text(node, what);
    if (!written) return std::nullopt;
    std::optional<unsigned> value = lookUp(words, *written);
    if (!value) wrong(node, std::string(what) + " (" + wordList(words) + ")");
    return value;
  }

  // Accepts one type or a list and adds the bits to `rule.Types`. Repeated types change nothing,
  // and a bad item is reported while its neighbours are still read.
  void types(const Node& node, Scenario& rule) {
    std::string_view into = "a request type";
    auto one = [&](const Node& item) {
      if (auto bit = word(item, kTypes, into)) rule.Types |= *bit;
    };
    if (node.kind == Kind::Sequence) {
      for (const Node* item : node.children) one(*item);
      // An empty list would leave `Types` at 0, which matches every type, so it is refused.
      if (node.children.empty()) wrong(node, "a request type or a list of them");
    } else {
      one(node);
    }
  }

  // A whole number such as 1 resolves to Int and 0.25 to Float, so both tags are accepted. Quoted
  // numbers are text and are refused.
  void probability(const Node& node, Scenario& rule) {
    yaml::Resolved r = yaml::resolve(node);
    double value = 0;
    if (r.tag == Tag::Int) {
      value = static_cast<double>(r.whole);
    } else if (r.tag == Tag::Float) {
      value = r.real;
    } else {
      return wrong(node, "a probability (a number from 0 to 1)");
    }
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused as well.
    if (!(value >= 0 && value <= 1)) {
      return fail(node, "probability " + node.value + " is not between 0 and 1");
    }
    rule.Probability = value;
  }

  // `out` is assigned only after a successful parse, so a bad delay keeps its default.
  void delay(const Node& node, Delay& out) {
    std::optional<std::string> written = text(node, "a delay such as 250ms or 1s..5s");
    if (!written) return;
    Result<Delay> parsed = parseDelay(*written);
    if (!parsed) return fail(node, parsed.error().message);
    out = parsed.value();
  }

  void reduced(const Node& node, Scenario& rule) {
    yaml::Resolved r = yaml::resolve(node);
    // A null counts as false, so `reduced:` with nothing after it is accepted.
    if (r.tag != Tag::Bool && r.tag != Tag::Null) return wrong(node, "bool");
    rule.Reduced = r.truth;
  }

  // Converts one settled member by name. A refused value is recorded and its field keeps its
  // earlier value, while `rule` goes on with the next member, so one pass can report several
  // errors.
  void member(const Node& key, const Node& value, Scenario& rule) {
    const std::string& name = key.value;
    if (name == "type") {
      rule.Types = 0;
      types(value, rule);
    } else if (name == "amount") {
      rule.Amount = text(value, "string");
    } else if (name == "amountEndsWith") {
      rule.AmountEndsWith = text(value, "string");
    } else if (name == "probability") {
      probability(value, rule);
    } else if (name == "result") {
      std::optional<std::string> written = text(value, "a result");
      if (!written) return;
      for (std::string_view r : kResults) {
        if (r == *written) {
          rule.Result = written;
          return;
        }
      }
      wrong(value, "a result (SUCCESS, ERROR, FAILED or CANCELLED)");
    } else if (name == "responseCode") {
      rule.ResponseCode = text(value, "string");
    } else if (name == "reduced") {
      reduced(value, rule);
    } else if (name == "ackDelay") {
      delay(value, rule.AckDelay);
    } else if (name == "adviceDelay") {
      delay(value, rule.AdviceDelay);
    } else if (name == "ack") {
      if (auto v = word(value, kAckWords, "an ack choice")) rule.SendAck = *v != 0;
    } else if (name == "advice") {
      if (auto v = word(value, kAdviceWords, "an advice choice")) {
        rule.Advice = static_cast<AdviceCount>(*v);
      }
    } else if (name == "disconnect") {
      if (auto v = word(value, kDisconnects, "a disconnect point")) {
        rule.DisconnectAt = static_cast<Disconnect>(*v);
      }
    } else {
      // Reported against the key, so the line is that of the misspelt name even if its value
      // starts further down.
      fail(key, "unknown member `" + name + "` in a scenario");
    }
  }

  // The members of a rule mapping, merge keys ("<<") included: the rule's
  // own members win over merged ones, the earliest merged mapping over
  // later ones.
  void rule(const Node& node, Scenario& rule) {
    std::map<std::string, std::pair<const Node*, const Node*>> members;
    // The map sorts by name, so the first-seen order is kept apart; errors then follow the order
    // of the file.
    std::vector<std::string> order;
    auto put = [&](const Node& key, const Node& value, bool own) {
      // An own member replaces an earlier entry, while a merged one only fills a gap. With result
      // ERROR merged and FAILED written in the rule, FAILED wins whichever comes first. If an own
      // name is repeated, the last value wins.
      auto [it, fresh] = members.try_emplace(key.value, &key, &value);
      if (fresh) {
        order.push_back(key.value);
      } else if (own) {
        it->second = {&key, &value};
      }
    };
    const auto& children = node.children;
    // A mapping's children alternate key, value, key, value, hence the step of two.
    for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
      const Node& key = *children[i];
      if (key.kind != Kind::Scalar) {
        wrong(key, "a scenario member name");
        continue;
      }
      if (!yaml::isMergeKey(key)) {
        put(key, *children[i + 1], true);
        continue;
      }
      const Node& source = *children[i + 1];
      // A merge takes one mapping or a list of them. Anything else, and an empty list too, leaves
      // this empty and is reported below.
      std::vector<const Node*> sources;
      if (source.kind == Kind::Mapping) sources.push_back(&source);
      if (source.kind == Kind::Sequence) sources = source.children;
      for (const Node* s : sources) {
        if (s->kind != Kind::Mapping) {
          fail(*s, "map merge requires map or sequence of maps as the value");
          continue;
        }
        for (std::size_t j = 0; j + 1 < s->children.size(); j += 2) {
          if (s->children[j]->kind == Kind::Scalar) put(*s->children[j], *s->children[j + 1], false);
        }
      }
      if (sources.empty()) fail(source, "map merge requires map or sequence of maps as the value");
    }
    // Conversion waits until all merging is done, so a bad value that an own member overrides
    // raises no error.
    for (const std::string& name : order) {
      auto [key, value] = members[name];
      member(*key, *value, rule);
    }
  }

 private:
  std::vector<std::string>& errors_;
};

}  // namespace

// A condition that is not set passes. Amounts are compared as text, so "10" does not match
// "10.00", and an `Amount` set to the empty text matches only an empty amount. Probability is left
// to `decide`, because testing it may use up a draw.
bool matches(const Scenario& rule, RequestKind type, std::string_view amount) {
  if (rule.Types != 0 && (rule.Types & requestKindBit(type)) == 0) return false;
  if (rule.Amount && *rule.Amount != amount) return false;
  if (rule.AmountEndsWith && !amount.ends_with(*rule.AmountEndsWith)) return false;
  return true;
}

Plan decide(RequestKind type, std::string_view amount,
            const std::vector<Scenario>& rules, const Draw& draw) {
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Scenario& rule = rules[i];
    if (!matches(rule, type, amount)) continue;
    // Probabilities of 0 and of 1 are settled without a draw. In between, a rule with 0.25 applies
    // for a draw of 0.2 and is passed over for 0.25, since draws start at 0 and stay below 1.
    if (rule.Probability <= 0) continue;
    if (rule.Probability < 1 && draw() >= rule.Probability) continue;
    Plan plan;
    plan.Rule = static_cast<int>(i + 1);
    // The acknowledgement delay is drawn before the advice delay; swapping the two would change
    // which draw each gets.
    plan.AckDelay = drawDelay(rule.AckDelay, draw);
    plan.AdviceDelay = drawDelay(rule.AdviceDelay, draw);
    plan.SendAck = rule.SendAck;
    plan.Advice = rule.Advice;
    plan.DisconnectAt = rule.DisconnectAt;
    plan.Result = rule.Result;
    plan.ResponseCode = rule.ResponseCode;
    plan.Reduced = rule.Reduced;
    return plan;
  }
  return Plan{};
}

// Names only what differs from a default `Plan`, in a fixed order that does not depend on the
// order in the file.
std::string describe(const Plan& plan) {
  std::vector<std::string> parts;
  if (plan.Result) parts.push_back("result " + *plan.Result);
  if (plan.ResponseCode) parts.push_back("responseCode \"" + *plan.ResponseCode + "\"");
  if (plan.Reduced) parts.push_back("reduced");
  if (plan.AckDelay.count() > 0) parts.push_back("ackDelay " + formatDuration(plan.AckDelay));
  if (!plan.SendAck) parts.push_back("ack none");
  if (plan.AdviceDelay.count() > 0) {
    parts.push_back("adviceDelay " + formatDuration(plan.AdviceDelay));
  }
  if (plan.Advice == AdviceCount::None) parts.push_back("advice none");
  if (plan.Advice == AdviceCount::Twice) parts.push_back("advice twice");
  for (const Word& w : kDisconnects) {
    if (static_cast<unsigned>(plan.DisconnectAt) == w.value) {
      parts.push_back("disconnect " + std::string(w.text));
    }
  }
  if (parts.empty()) return "no change";
  std::string text = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) text += ", " + parts[i];
  return text;
}

// Splits at the first character that is neither digit nor dot: "1.5s" becomes 1.5 and "s", giving
// 1500ms. A sign or a blank in front leaves the number empty and is refused.
Result<milliseconds> parseDuration(std::string_view text) {
  auto bad = [&] {
    return Error{"invalid duration `" + std::string(text) +
                 "` (a number with a unit: ms, s, m or h, such as 250ms or 1.5s)"};
  };
  if (text == "0") return milliseconds(0);
  std::size_t digits = 0;
  while (digits < text.size() &&
         ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) {
    ++digits;
  }
  std::string_view number = text.substr(0, digits);
  std::string_view unit = text.substr(digits);
  // Refuses ".5s" and "1.s", which the number parser below would accept.
  if (number.empty() || number.front() == '.' || number.back() == '.') return bad();
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                   std::chars_format::fixed);
  // The whole number has to be consumed: in "1.2.3s" parsing stops at the second dot, so the text
  // is refused.
  if (ec != std::errc() || end != number.data() + number.size()) return bad();
  double scale = 0;
  if (unit == "ms") scale = 1;
  else if (unit == "s") scale = 1000;
  else if (unit == "m") scale = 60 * 1000;
  else if (unit == "h") scale = 60 * 60 * 1000;
  else return bad();
  // Fractions of a millisecond are rounded, so "0.0004s" is a valid 0.
  double ms = std::round(value * scale);
  // Checked while still a double, because casting a value too large for long long is undefined.
  if (ms > static_cast<double>(kLongestDelay.count())) {
    return Error{"duration `" + std::string(text) + "` is longer than 24h"};
  }
  return milliseconds(static_cast<long long>(ms));
}

Result<Delay> parseDelay(std::string_view text) {
  // A single decimal point does not count as a separator, so "1.5s..2s" splits into "1.5s" and
  // "2s". In "1s.." the second part is empty and fails as a duration.
  std::size_t dots = text.find("..");
  if (dots == std::string_view::npos) {
    Result<milliseconds> d = parseDuration(text);
    if (!d) return d.error();
    return Delay{d.value(), d.value()};
  }
  Result<milliseconds> from = parseDuration(text.substr(0, dots));
  if (!from) return from.error();
  Result<milliseconds> to = parseDuration(text.substr(dots + 2));
  if (!to) return to.error();
  if (from.value() > to.value()) {
    return Error{"delay range `" + std::string(text) + "` starts after it ends"};
  }
  return Delay{from.value(), to.value()};
}

std::vector<Scenario> convertScenarios(const Node& value,
                                       std::vector<std::string>& errors) {
  RuleReader reader(errors);
  std::vector<Scenario> rules;
  // A key with no value means no rules and is no error.
  if (yaml::resolve(value).tag == Tag::Null) return rules;
  if (value.kind != Kind::Sequence) {
    reader.wrong(value, "scenarios (a list of rules)");
    return rules;
  }
  for (const Node* item : value.children) {
    if (item->kind != Kind::Mapping) {
      reader.wrong(*item, "a scenario rule (a mapping)");
      continue;
    }
    Scenario rule;
    reader.rule(*item, rule);
    // A rule with a refused member is added all the same, with that member at its default, so
    // callers have to look at `errors` before using the list.
    rules.push_back(std::move(rule));
  }
  return rules;
}

namespace {

std::string quoted(std::string_view text) {
  std::string out;
  json::appendQuoted(out, text);
  return out;
}

std::string delayText(const Delay& d) {
  if (d.Min == d.Max) return formatDuration(d.Min);
  return formatDuration(d.Min) + ".." + formatDuration(d.Max);
}

}  // namespace

std::string scenarioToJson(const Scenario& rule) {
  std::vector<std::string> members;
  if (rule.Types != 0) {
    std::vector<std::string> names;
    for (const Word& w : kTypes) {
      if ((rule.Types & w.value) != 0) names.push_back(quoted(w.text));
    }
    std::string list = names.size() == 1 ? names[0] : "[";
    if (names.size() != 1) {
      for (std::size_t i = 0; i < names.size(); ++i) list += (i > 0 ? "," : "") + names[i];
      list += "]";
    }
    members.push_back("\"type\":" + list);
  }
  if (rule.Amount) members.push_back("\"amount\":" + quoted(*rule.Amount));
  if (rule.AmountEndsWith) members.push_back("\"amountEndsWith\":" + quoted(*rule.AmountEndsWith));
  if (rule.Probability != 1) {
    char number[32];
    std::snprintf(number, sizeof number, "%.17g", rule.Probability);
    members.push_back("\"probability\":" + std::string(number));
  }
  if (rule.Result) members.push_back("\"result\":" + quoted(*rule.Result));
  if (rule.ResponseCode) members.push_back("\"responseCode\":" + quoted(*rule.ResponseCode));
  if (rule.Reduced) members.push_back("\"reduced\":true");
  if (rule.AckDelay != Delay{}) members.push_back("\"ackDelay\":" + quoted(delayText(rule.AckDelay)));
  if (rule.AdviceDelay != Delay{}) {
    members.push_back("\"adviceDelay\":" + quoted(delayText(rule.AdviceDelay)));
  }
  if (!rule.SendAck) members.push_back("\"ack\":\"none\"");
  for (const Word& w : kAdviceWords) {
    if (rule.Advice != AdviceCount::Once && static_cast<unsigned>(rule.Advice) == w.value) {
      members.push_back("\"advice\":" + quoted(w.text));
    }
  }
  for (const Word& w : kDisconnects) {
    if (static_cast<unsigned>(rule.DisconnectAt) == w.value) {
      members.push_back("\"disconnect\":" + quoted(w.text));
    }
  }
  std::string text = "{";
  for (std::size_t i = 0; i < members.size(); ++i) text += (i > 0 ? "," : "") + members[i];
  return text + "}";
}

}  // namespace tavrin::domain
