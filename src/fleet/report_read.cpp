// A JSON report read back into a Report, for `tavrin-fleet merge`. Only
// what report_json.cpp writes is taken: every member it writes, each of its
// shape, and nothing else, so that a shard's report that was cut short,
// edited or is not a report at all fails, naming its member, rather than
// adding up to a verdict.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "fleet/report.h"

namespace tavrin::fleet {
namespace {

using nlohmann::json;

// Deeper than any report (a series entry's percentile is at depth 5).
constexpr std::size_t kDeepest = 16;

// Both markers are compared with a whole trimmed line, so a log line that merely contains one of
// them does not count.
constexpr std::string_view kBegin = "-----BEGIN REPORT-----";
constexpr std::string_view kEnd = "-----END REPORT-----";

// Thrown inside this file only, with the path of the member at fault.
struct Unreadable {
  std::string message;
};

// Returns a view into the same characters, without a copy. For "  ab\r" first is 2 and the last
// kept position is 3, so the length is 3 - 2 + 1 = 2. The \r matters for logs with Windows line
// ends, whose markers would not match otherwise.
std::string_view trimmed(std::string_view line) {
  const std::string_view space = " \t\r\n\v\f";
  const std::size_t first = line.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(space) - first + 1);
}

// The report between the lines report-to-log prints around it in a pod's
// log, or the whole text when it holds no such line.
std::string_view reportText(std::string_view text) {
  std::size_t begin = std::string_view::npos, from = 0, end = std::string_view::npos;
  // The last line may lack a line break: next is then text.size(), and at steps one past it, which
  // ends the loop.
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t next = text.find('\n', at);
    if (next == std::string_view::npos) next = text.size();
    const std::string_view line = trimmed(text.substr(at, next - at));
    if (line == kBegin) {
      // A second begin line fails even after the first report has ended, because there would be no
      // telling which report is meant.
      if (begin != std::string_view::npos) throw Unreadable{"more than one report"};
      begin = at;
      from = next + 1;
    } else if (line == kEnd && begin != std::string_view::npos && end == std::string_view::npos) {
      end = at;
    }
    at = next + 1;
  }
  if (begin == std::string_view::npos) return text;
  // Must come before the substr: when the begin line is the last line and has no line break, from
  // lies past the end of text and substr would throw.
  if (end == std::string_view::npos) {
    throw Unreadable{"the report has no end line (was the log cut short?)"};
  }
  return text.substr(from, end - from);
}

// Builds the document as nlohmann's parser reads it, keeping the path of
// the member being read, so that an error there (text that is not UTF-8, a
// literal such as NaN, a number too large, nesting too deep) names it.
class Builder final : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  // Each frame adds its step, a key or an index. While the member t of the second series entry is
  // read, the frames hold the key series, the index 1 and the key t, which gives "series[1].t". An
  // object whose first key is not read yet adds nothing.
  std::string path() const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.array) {
        out += "[" + std::to_string(f.index) + "]";
      } else if (!f.key.empty()) {
        out += (out.empty() ? "" : ".") + f.key;
      }
    }
    return out;
  }

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t&) override { return add(value); }
  bool string(string_t& value) override { return add(std::move(value)); }
  bool binary(binary_t& value) override { return add(json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  // Just remembers the key; the value that follows is stored under it by place. It stays set after
  // that value, so an error found right behind it still names this member.
  bool key(string_t& value) override {
    frames_.back().key = value;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // "[json.exception.parse_error.101] parse error at ...; last read: '...'":
    // the last part may hold the very bytes that are not text.
    std::string what = e.what();
    if (const std::size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    if (const std::size_t at = what.find("; last read"); at != std::string::npos) what.erase(at);
    error = what;
    return false;
  }

 private:
  struct Frame {
    // Points into the document under root. It stays valid while the frame is open, because a
    // parent list or object gets its next member only after this one is closed.
    json* value;
    bool array;
    std::string key;
    // The number of items finished so far, which is also the index of the item being read. Used
    // for lists only.
    std::size_t index = 0;
  };

  // Stores a value where the parse stands: as the root, at the end of the open list, or under the
  // last key of the open object. Returns the stored value's address, which open needs for its
  // frame. A key that comes twice keeps its later value.
  json* place(json value) {
    if (frames_.empty()) {
      root = std::move(value);
      return &root;
    }
    Frame& top = frames_.back();
    if (top.array) {
      top.value->push_back(std::move(value));
      ++top.index;
      return &top.value->back();
    }
    json& slot = (*top.value)[top.key];
    slot = std::move(value);
    return &slot;
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }
  // The depth is tested before anything is stored, so path names the member that would have gone
  // too deep: with 16 containers open, the 17th is refused. error is set here because the parser
  // does not call parse_error when a handler returns false.
  bool open(json value) {
    if (frames_.size() >= kDeepest) {
      error = "nested deeper than " + std::to_string(kDeepest) + " levels";
      return false;
    }
    // Asked before the move below, after which value no longer tells what it was.
    const bool array = value.is_array();
    json* placed = place(std::move(value));
    // An array's index names the item being read: the one just placed.
    if (!frames_.empty() && frames_.back().array) --frames_.back().index;
    frames_.push_back({placed, array, {}, 0});
    return true;
  }
  bool close() {
    // The pop comes first, so that back() is the parent, whose item is now finished.
    frames_.pop_back();
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    return true;
  }

  std::vector<Frame> frames_;
};

// A member of the report being read, named by its path in the errors.
struct At {
  const json& value;
  std::string path;

  // Gives texts such as "seconds: not a number from 0". At the root the path is empty and the
  // reason stands alone.
  [[noreturn]] void fail(std::string_view why) const {
    throw Unreadable{(path.empty() ? "" : path + ": ") + std::string(why)};
  }

  At member(std::string_view key) const {
    if (!value.is_object()) fail("not an object");
    const std::string name(key);
    const std::string where = path.empty() ? name : path + "." + name;
    const auto found = value.find(name);
    // The new At serves for its path alone, so that the message names the absent member and not
    // the object around it.
    if (found == value.end()) At{value, where}.fail("missing");
    return {*found, where};
  }

  // The object's members are exactly `names`.
  template <typename Names>
  void expectMembers(const Names& names) const {
    if (!value.is_object()) fail("not an object");
    std::unordered_set<std::string> wanted;
    for (const auto& name : names) {
      wanted.emplace(name);
      (void)member(name);
    }
    for (const auto& [name, _] : value.items()) {
      if (wanted.count(name) == 0) {
        At{value, path.empty() ? name : path + "." + name}.fail("not a member of a fleet's report");
      }
    }
  }
  // A template cannot deduce its type from a bare braced list, so this overload takes it. The type
  // is spelled out in the call to pick the template; without it the call would come back here for
  // ever.
  void expectMembers(std::initializer_list<std::string_view> names) const {
    expectMembers<std::initializer_list<std::string_view>>(names);
  }

  // Doubles as the test that the value is a list, so callers ask for it before they use item.
  std::size_t size() const {
    if (!value.is_array()) fail("not a list");
    return value.size();
  }
  // Does not check i, which must be below size(): nlohmann's [] on a const list has no bounds
  // check.
  At item(std::size_t i) const { return {value[i], path + "[" + std::to_string(i) + "]"}; }

  // The parser delivers whole numbers without a sign as unsigned, so 3 is taken while -3 and 3.0
  // are refused.
  std::uint64_t count() const {
    if (!value.is_number_unsigned()) fail("not a count (a whole number from 0)");
    return value.get<std::uint64_t>();
  }
  double number() const {
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
      fail("not a number from 0");
    }
    return value.get<double>();
  }
  // Unlike number, takes null as "no figure" and allows values below 0.
  std::optional<double> figure() const {
    if (value.is_null()) return std::nullopt;
    if (!value.is_number() || !std::isfinite(value.get<double>())) fail("not a number or null");
    return value.get<double>();
  }
  std::string text() const {
    if (!value.is_string()) fail("not a text");
    return value.get<std::string>();
  }
  bool flag() const {
    if (!value.is_boolean()) fail("not true or false");
    return value.get<bool>();
  }
  // Seconds as whole nanoseconds, as the report's histograms were written.
  std::uint64_t nanos() const {
    const double seconds = number();
    if (seconds * 1e9 >= 1.8e19) fail("too large");
    return static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  }
};

// Built on the first call and kept, with names[i] belonging to histogram i. The first
// kReplyHistograms of them are the ones a series entry has.
const std::vector<std::string>& histogramNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < kHistograms; ++i) all.push_back(histogramName(i));
    return all;
  }();
  return names;
}

// The way back from figures: out[i] belongs to names[i], whatever the order in the text. Some
// callers drop the result and use the call as a test of shape alone.
template <std::size_t N>
std::array<std::optional<double>, N> figuresAt(const At& at,
                                               const std::array<std::string_view, N>& names) {
  at.expectMembers(names);
  std::array<std::optional<double>, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = at.member(names[i]).figure();
  return out;
}

// As figuresAt, but for whole counts, where null is refused.
template <std::size_t N>
std::array<std::uint64_t, N> countsAt(const At& at, const std::array<std::string_view, N>& names) {
  at.expectMembers(names);
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = at.member(names[i]).count();
  return out;
}

TerminalCounts terminalCountsAt(const At& at) {
  at.expectMembers({"total", "connected", "failed"});
  TerminalCounts t{at.member("total").count(), at.member("connected").count(),
                   at.member("failed").count()};
  // Each of the two is held against the total by itself: 11 connected out of 10 fails.
  if (t.connected > t.total || t.failed > t.total) at.fail("more connected or failed than in all");
  return t;
}

// Buckets are stored by position, found from their bound, so those the report left out are not
// touched. sum and max are read as they stand and not compared with the buckets.
LatencyHistogram::Snapshot histogramAt(const At& at) {
  at.expectMembers({"unit", "le", "counts", "count", "sum", "max"});
  if (at.member("unit").text() != "s") at.member("unit").fail("not \"s\"");
  const At le = at.member("le");
  const At counts = at.member("counts");
  if (le.size() != counts.size()) counts.fail("not as long as le");
  LatencyHistogram::Snapshot s;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < le.size(); ++i) {
    const std::uint64_t bound = le.item(i).nanos();
    const std::size_t bucket = LatencyHistogram::bucketOf(bound);
    // A number between two bounds falls into a bucket too, so the way back is tested: only a bound
    // that is its own bucket's upper bound is taken.
    if (LatencyHistogram::upperBound(bucket) != bound) le.item(i).fail("not a bucket's bound");
    // Rising buckets also rule out the same bucket twice, which would overwrite its count. The
    // first item is exempt, because previous starts at 0 and bucket 0 is a valid start.
    if (i > 0 && bucket <= previous) le.item(i).fail("not above the bound before");
    previous = bucket;
    const std::uint64_t n = counts.item(i).count();
    s.counts[bucket] = n;
    // Unsigned addition wraps on overflow, and a wrapped sum is smaller than the total it started
    // from: the largest 64-bit value plus 1 gives 0.
    if (s.total + n < s.total) counts.item(i).fail("too large");
    s.total += n;
  }
  // A second hold on the list: counts of 5 and 2 need a count of 7, so a changed or lost bucket
  // shows.
  if (at.member("count").count() != s.total) at.member("count").fail("not the sum of counts");
  s.sum = at.member("sum").nanos();
  s.max = at.member("max").nanos();
  return s;
}

// Reads one row of perTerminal. The text of ended is free: it is not compared with a list of known
// endings.
TerminalRow terminalAt(const At& at) {
  at.expectMembers({"tid", "connectedSeconds", "connections", "requests", "errors", "ended"});
  TerminalRow t;
  t.tid = at.member("tid").text();
  t.connectedSeconds = at.member("connectedSeconds").number();
  t.connections = at.member("connections").count();
  t.requests = countsAt(at.member("requests"), kRequestKindNames);
  t.errors = at.member("errors").count();
  t.ended = at.member("ended").text();
  return t;
}

std::optional<std::array<double, 3>> percentilesAt(const At& at) {
  // Tested before the members, since null stands for the whole set. Once there is an object, each
  // of its percentiles must be a number.
  if (at.value.is_null()) return std::nullopt;
  at.expectMembers(kSeriesFigureNames);
  std::array<double, 3> values{};
  for (std::size_t p = 0; p < values.size(); ++p) {
    values[p] = at.member(kSeriesFigureNames[p]).number();
  }
  return values;
}

GatewayExample gatewayExampleAt(const At& at) {
  at.expectMembers({"check", "tid", "id", "t", "seconds", "message"});
  GatewayExample e;
  const At check = at.member("check");
  const std::string name = check.text();
  const auto found = std::find(kGatewayCheckNames.begin(), kGatewayCheckNames.end(), name);
  if (found == kGatewayCheckNames.end()) check.fail("not a gateway check");
  // The name's position is the enum's value, the reverse of the index taken in
  // gatewayExamplesJson.
  e.check = static_cast<GatewayCheck>(found - kGatewayCheckNames.begin());
  e.tid = at.member("tid").text();
  e.id = at.member("id").text();
  e.t = at.member("t").number();
  e.seconds = at.member("seconds").figure();
  // A null message leaves e.message unset, and an empty text sets it to an empty text.
  if (!at.member("message").value.is_null()) e.message = at.member("message").text();
  return e;
}

// The names here come from the gateway and no table lists them, so any name is taken and just the
// counts are checked. json keeps its members sorted by name, so the result is sorted too.
std::vector<std::pair<std::string, std::uint64_t>> refusedAt(const At& at) {
  if (!at.value.is_object()) at.fail("not an object");
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& [result, _] : at.value.items()) {
    out.emplace_back(result, at.member(result).count());
  }
  return out;
}

GatewayTotals gatewayAt(const At& at) {
  at.expectMembers({"ackTimeoutSeconds", "replyMs", "histograms", "checks", "refused",
                    "pendingAtEnd", "examples"});
  GatewayTotals g;
  g.ackTimeoutSeconds = at.member("ackTimeoutSeconds").number();
  // The percentiles are taken afresh from the buckets, as for latencyMs.
  const At latency = at.member("replyMs");
  // Read for their shape and then dropped; a figure that does not fit the buckets is not noticed
  // here.
  latency.expectMembers(kGatewayHistogramNames);
  for (const std::string_view name : kGatewayHistogramNames) {
    (void)figuresAt(latency.member(name), kLatencyFigureNames);
  }
  const At histograms = at.member("histograms");
  histograms.expectMembers(kGatewayHistogramNames);
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    g.histograms[h] = histogramAt(histograms.member(kGatewayHistogramNames[h]));
  }
  g.checks = countsAt(at.member("checks"), kGatewayCheckNames);
  g.refused = refusedAt(at.member("refused"));
  g.pendingAtEnd = at.member("pendingAtEnd").count();
  const At examples = at.member("examples");
  // size() fails first when examples is not a list, so item is reached with valid indexes only.
  for (std::size_t i = 0; i < examples.size(); ++i) {
    g.examples.push_back(gatewayExampleAt(examples.item(i)));
  }
  return g;
}

// The gateway's part of one series entry: percentiles that may be null, and counts. It has no
// buckets, so these percentiles are kept as read.
SeriesEntry::Gateway seriesGatewayAt(const At& at) {
  at.expectMembers({"reply", "checks", "pending"});
  SeriesEntry::Gateway g;
  const At reply = at.member("reply");
  reply.expectMembers(kGatewayHistogramNames);
  for (std::size_t h = 0; h < kGatewayHistograms; ++h) {
    g.reply[h] = percentilesAt(reply.member(kGatewayHistogramNames[h]));
  }
  g.checks = countsAt(at.member("checks"), kGatewayCheckNames);
  g.pending = at.member("pending").count();
  return g;
}

SeriesEntry seriesEntryAt(const At& at) {
  at.expectMembers({"t", "terminals", "requests", "replies", "latency", "outcomes", "errors",
                    "cpu", "rss", "gateway"});
  SeriesEntry e;
  e.t = at.member("t").number();
  e.terminals = countsAt(at.member("terminals"), kTerminalStateNames);
  const At requests = at.member("requests");
  requests.expectMembers(kRequestKindNames);
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    // Read as number, not count, so fractions are taken here and for the replies, while errors and
    // rss must be whole.
    e.requests[k] = requests.member(kRequestKindNames[k]).number();
  }
  const At replies = at.member("replies");
  // kReplyTypes holds structs, so their names are gathered first, to give expectMembers a plain
  // range of texts.
  std::vector<std::string_view> replyNames;
  for (const ReplyType& r : kReplyTypes) replyNames.push_back(r.type);
  replies.expectMembers(replyNames);
  for (std::size_t r = 0; r < kReplyTypes.size(); ++r) {
    e.replies[r] = replies.member(kReplyTypes[r].type).number();
  }
  const At latency = at.member("latency");
  latency.expectMembers(std::vector<std::string>(histogramNames().begin(),
                                                 histogramNames().begin() + kReplyHistograms));
  for (std::size_t i = 0; i < kReplyHistograms; ++i) {
    e.latency[i] = percentilesAt(latency.member(histogramNames()[i]));
  }
  e.outcomes = countsAt(at.member("outcomes"), kOutcomeNames);
  e.errors = at.member("errors").count();
  e.cpu = at.member("cpu").number();
  e.rss = at.member("rss").count();
  e.gateway = seriesGatewayAt(at.member("gateway"));
  return e;
}

// An empty list gives no verdicts. ok is taken as written and not judged again from the value.
std::vector<Verdict> verdictsAt(const At& at) {
  std::vector<Verdict> verdicts;
  for (std::size_t i = 0; i < at.size(); ++i) {
    const At v = at.item(i);
    v.expectMembers({"expr", "value", "ok"});
    Verdict& verdict = verdicts.emplace_back();
    verdict.expr = v.member("expr").text();
    verdict.value = v.member("value").figure();
    verdict.ok = v.member("ok").flag();
  }
  return verdicts;
}

Shard shardAt(const At& at) {
  // Whether the member is there decides which exact set of names applies. A value that is no
  // object counts as not judged, and expectMembers then fails with its path.
  const bool judged = at.value.is_object() && at.value.contains("thresholds");
  if (judged) {
    at.expectMembers({"source", "terminals", "addedLatencyMs", "latencyMs", "thresholds"});
  } else {
    at.expectMembers({"source", "terminals", "addedLatencyMs", "latencyMs"});
  }
  Shard s;
  s.source = at.member("source").text();
  s.terminals = terminalCountsAt(at.member("terminals"));
  const At added = at.member("addedLatencyMs");
  added.expectMembers(kRequestKindNames);
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    s.addedLatencyMs[k] = figuresAt(added.member(kRequestKindNames[k]), kAddedFigureNames);
  }
  const At latency = at.member("latencyMs");
  latency.expectMembers(histogramNames());
  for (std::size_t i = 0; i < kHistograms; ++i) {
    s.latencyMs[i] = figuresAt(latency.member(histogramNames()[i]), kLatencyFigureNames);
  }
  if (judged) s.thresholds = verdictsAt(at.member("thresholds"));
  return s;
}

// Reads the parts in a fixed order and stops at the first that does not fit, so an error names one
// member even when several are wrong. The values are copied into the Report, which does not refer
// to the document afterwards.
Report reportAt(const At& root) {
  if (!root.value.is_object()) throw Unreadable{"no report in it (not a JSON object)"};
  std::vector<std::string_view> members = {
      "terminals", "requests", "perTerminal", "connections", "tlsHandshakes", "loopLagMs",
      "overloaded", "errors",  "seconds",  "latencyMs",   "histograms",  "gateway",       "series",
      "thresholds"};
  // shards is the one member that may be absent; it joins the expected names when present, as it
  // would be refused as unknown otherwise.
  const bool added = root.value.contains("shards");
  if (added) members.push_back("shards");
  root.expectMembers(members);

  Report r;
  r.terminals = terminalCountsAt(root.member("terminals"));
  const At requests = root.member("requests");
  requests.expectMembers(kRequestKindNames);
  for (std::size_t k = 0; k < kRequestKinds; ++k) {
    const At kind = requests.member(kRequestKindNames[k]);
    kind.expectMembers({"count", "replies", "scenarioHits", "addedLatencyMs"});
    r.requests[k] = {kind.member("count").count(), kind.member("replies").count(),
                     kind.member("scenarioHits").count(),
                     figuresAt(kind.member("addedLatencyMs"), kAddedFigureNames)};
  }
  r.connections = countsAt(root.member("connections"), kOutcomeNames);
  const At handshakes = root.member("tlsHandshakes");
  handshakes.expectMembers({"full", "resumed"});
  r.fullHandshakes = handshakes.member("full").count();
  r.resumedHandshakes = handshakes.member("resumed").count();
  r.loopLagMs = figuresAt(root.member("loopLagMs"), kLagFigureNames);
  const At overloaded = root.member("overloaded");
  overloaded.expectMembers({"seconds", "rampRate"});
  r.overloaded = {overloaded.member("seconds").number(), overloaded.member("rampRate").number()};
  r.errors = root.member("errors").count();
  r.seconds = root.member("seconds").number();

  const At each = root.member("perTerminal");
  for (std::size_t i = 0; i < each.size(); ++i) r.perTerminal.push_back(terminalAt(each.item(i)));
  // Ties two parts of the report together: 3 rows with a total of 4 fail with "perTerminal: lists
  // 3 terminals, terminals.total 4".
  if (r.perTerminal.size() != r.terminals.total) {
    each.fail("lists " + std::to_string(r.perTerminal.size()) + " terminals, terminals.total " +
              std::to_string(r.terminals.total));
  }

  // The percentiles are taken afresh from the buckets: only their shape
  // is read here.
  const At latency = root.member("latencyMs");
  latency.expectMembers(histogramNames());
  for (const std::string& name : histogramNames()) {
    (void)figuresAt(latency.member(name), kLatencyFigureNames);
  }
  const At histograms = root.member("histograms");
  histograms.expectMembers(histogramNames());
  for (std::size_t i = 0; i < kHistograms; ++i) {
    r.histograms[i] = histogramAt(histograms.member(histogramNames()[i]));
  }

  r.gateway = gatewayAt(root.member("gateway"));

  const At series = root.member("series");
  for (std::size_t i = 0; i < series.size(); ++i) r.series.push_back(seriesEntryAt(series.item(i)));
  r.thresholds = verdictsAt(root.member("thresholds"));
  if (added) {
    const At shards = root.member("shards");
    // Set before the loop, so that an empty list still gives a set shards and is written back as
    // [].
    r.shards.emplace();
    for (std::size_t i = 0; i < shards.size(); ++i) r.shards->push_back(shardAt(shards.item(i)));
  }
  return r;
}

}  // namespace

// Cuts the report out of the text, parses it into a Builder, then checks and copies it through At.
// An Unreadable becomes an Error that starts with the source's name, so a caller with several
// shards can tell which one failed.
Result<Report> readReport(std::string_view source, std::string_view text) {
  const std::string name(source);
  try {
    const std::string_view report = reportText(text);
    Builder builder;
    if (!json::sax_parse(report.begin(), report.end(), &builder) || !builder.error.empty()) {
      // Empty when the parse failed outside any object or list, or before the first key: the text
      // is then taken to hold no report. Otherwise the message names the member, as in "a.json:
      // series[1].t: ...".
      const std::string where = builder.path();
      if (where.empty()) return Error{name + ": no report in it (" + builder.error + ")"};
      return Error{name + ": " + where + ": " + builder.error};
    }
    return reportAt(At{builder.root, ""});
  } catch (const Unreadable& e) {
    return Error{name + ": " + e.message};
  }
}

}  // namespace tavrin::fleet
