/*
 * Reads the first document of a YAML text into a tree of nodes and works out which type a scalar
 * stands for. parseFirstDocument pulls events from libyaml one by one and hands them to
 * TreeBuilder, which keeps a stack of the collections still open and links each new node to the
 * innermost one. Finished nodes are owned by the Document, while parents and the root hold plain
 * pointers to them. Typing is a separate step: the tree stores the text as written, and `resolve`
 * interprets a node when asked.
 */
#include "domain/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tavrin::domain::yaml {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
constexpr std::size_t kMaxDepth = 1000;

// Owns libyaml's parser state for one read.
struct Parser {
  yaml_parser_t handle;
  // yaml_parser_delete may run only on a parser whose initialization succeeded, so the destructor
  // depends on this flag.
  bool ready = false;

  Parser() { ready = yaml_parser_initialize(&handle) != 0; }
  ~Parser() {
    if (ready) yaml_parser_delete(&handle);
  }
  // A copy would make two destructors release the same libyaml buffers.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Owns one event; deleting a zeroed event frees nothing.
struct Event {
  yaml_event_t handle{};

  Event() = default;
  ~Event() { yaml_event_delete(&handle); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
};

// Copies the text, since libyaml's own string goes away with its event. Null becomes an empty
// string, which the builder takes to mean no tag or no anchor.
std::string text(const yaml_char_t* value) {
  return value == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(value));
}

// libyaml counts lines from 0, messages count from 1.
int lineOf(const yaml_mark_t& mark) { return static_cast<int>(mark.line) + 1; }

// The reader reports a byte offset rather than a position; turn it into
// a line so that every syntax error names one.
int lineAtOffset(std::string_view input, std::size_t offset) {
  // Keeps the end of the counted span inside the input, whatever offset is reported.
  offset = std::min(offset, input.size());
  return 1 + static_cast<int>(std::count(input.begin(), input.begin() + offset, '\n'));
}

// Running out of memory has no position and is answered first. Reader errors are placed by byte
// offset, the others by their mark, and only the latter can add a context with a line of its own.
Error parserError(const yaml_parser_t& parser, std::string_view input) {
  if (parser.error == YAML_MEMORY_ERROR) return Error{"yaml: out of memory"};
  int line = parser.error == YAML_READER_ERROR
                 ? lineAtOffset(input, parser.problem_offset)
                 : lineOf(parser.problem_mark);
  std::string message = "yaml: line " + std::to_string(line) + ": ";
  message += parser.problem != nullptr ? parser.problem
                                       : "unknown problem parsing YAML content";
  if (parser.error != YAML_READER_ERROR && parser.context != nullptr) {
    message += " (";
    message += parser.context;
    message += " at line " + std::to_string(lineOf(parser.context_mark)) + ")";
  }
  return Error{message};
}

// Builds the tree from libyaml's events for one document.
class TreeBuilder {
 public:
  explicit TreeBuilder(Document& document) : document_(document) {}

  void scalar(const yaml_event_t& event) {
    auto node = start(Kind::Scalar, event.start_mark, event.data.scalar.tag);
    const auto& data = event.data.scalar;
    // Uses the stored length instead of stopping at a zero byte, because a double-quoted scalar
    // may contain one through an escape.
    node->value.assign(reinterpret_cast<const char*>(data.value), data.length);
    // Only a plain scalar can later become a number, truth value or null. Quotes, an explicit
    // string tag or the bare tag ! all keep it text, so '0.5' stays a string.
    node->plain = data.style == YAML_PLAIN_SCALAR_STYLE &&
                  node->tag != kStrTag && node->tag != "!";
    attach(complete(std::move(node), text(data.anchor)));
  }

  Status alias(const yaml_event_t& event) {
    std::string name = text(event.data.alias.anchor);
    // An anchor whose node is still open is not in the map yet, so &a [*a] ends here as unknown.
    auto found = anchors_.find(name);
    if (found == anchors_.end()) {
      return Error{"yaml: unknown anchor '" + name + "' referenced"};
    }
    // Attaches the same node again instead of a copy. A node can thus have several parents, and
    // its line is that of the anchored original.
    attach(found->second);
    return {};
  }

  Status open(Kind kind, const yaml_event_t& event, const yaml_char_t* tag,
              const yaml_char_t* anchor) {
    // The reader's scanner slows down with the square of the nesting
    // depth; no configuration comes anywhere near this limit.
    if (open_.size() >= kMaxDepth) {
      return Error{"yaml: line " + std::to_string(lineOf(event.start_mark)) +
                   ": exceeded max depth of " + std::to_string(kMaxDepth)};
    }
    auto node = start(kind, event.start_mark, tag);
    // Has to come before the push: attach links to the innermost open node, which after the push
    // would be this node itself.
    attach(node.get());
    open_.push_back(Open{std::move(node), text(anchor)});
    return {};
  }

  void close() {
    if (open_.empty()) return;
    // Takes the entry off the stack before completing it, so that the next event lands in the
    // enclosing collection.
    Open last = std::move(open_.back());
    open_.pop_back();
    complete(std::move(last.node), std::move(last.anchor));
  }

 private:
  // Owns a collection until its end event; meanwhile its parent or the root already points to it.
  // Moving the unique_ptr does not move the node, so those pointers stay valid.
  struct Open {
    std::unique_ptr<Node> node;
    std::string anchor;
  };

  std::unique_ptr<Node> start(Kind kind, const yaml_mark_t& mark,
                              const yaml_char_t* tag) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->line = lineOf(mark);
    node->tag = text(tag);
    return node;
  }

  // Anchors become visible only once their node is complete, so an alias
  // can never make a node contain itself.
  // An empty `anchor` means none (the reader rejects empty anchor names).
  const Node* complete(std::unique_ptr<Node> node, std::string anchor) {
    // Numbers follow completion, so children come before their collection: [a, b] gives a 0, b 1
    // and the list 2.
    node->order = document_.nodes.size();
    const Node* done = node.get();
    document_.nodes.push_back(std::move(node));
    // A name used again replaces the earlier node for later aliases; aliases already attached keep
    // the old one.
    if (!anchor.empty()) anchors_[std::move(anchor)] = done;
    return done;
  }

  void attach(const Node* node) {
    if (open_.empty()) {
      if (document_.root == nullptr) document_.root = node;
    } else {
      // Events of a mapping arrive as key, value, key, value, so its children are stored in that
      // alternating order.
      open_.back().node->children.push_back(node);
    }
  }

  Document& document_;
  std::vector<Open> open_;
  std::unordered_map<std::string, const Node*> anchors_;
};

// Optional sign, then 0x / 0o / 0b digits, a leading 0 with octal digits,
// or decimal digits; underscores are already gone. Empty when the text is
// no integer or no 64-bit value holds it.
std::optional<Resolved> resolveWhole(std::string_view s) {
  // Remembers that a sign was written at all, because a plus changes how values of 2^63 and above
  // are treated.
  bool sign = false;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = true;
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting this bit turns a capital letter into its small one and leaves digits as they are, so
    // 0X and 0x read alike.
    char prefix = static_cast<char>(s[1] | 0x20);
    if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
      base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal: 010 gives 8. For 089 the digit 8 is refused below, and the caller
      // then tries the text as a decimal.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Catches a lone sign and a bare prefix such as 0x.
  if (s.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tests before multiplying, since the product would wrap silently. In base 10,
    // 1844674407370955161 may still take a 5, which gives the largest 64-bit value, but not a 6.
    if (magnitude > (kMax - digit) / base) return std::nullopt;
    magnitude = magnitude * base + digit;
  }
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  Resolved r;
  r.tag = Tag::Int;
  r.integral = true;
  if (negative) {
    if (magnitude > kLimit) return std::nullopt;
    r.wholeFits = true;
    // 2^63 has no positive int64 counterpart to negate, so the smallest value is written directly.
    r.whole = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                                  : -static_cast<std::int64_t>(magnitude);
  } else if (magnitude < kLimit) {
    r.wholeFits = true;
    r.whole = static_cast<std::int64_t>(magnitude);
  } else if (sign) {
    // An explicit plus sign keeps it from being read as unsigned.
    return std::nullopt;
  }
  // An unsigned text from 2^63 up to 2^64 - 1 arrives here as an integer without wholeFits being
  // set, so `whole` holds no value for it.
  return r;
}

// Returns i itself when no digit stands there, which callers use to detect a missing number part.
std::size_t skipDigits(std::string_view s, std::size_t i) {
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i;
}

// [-+]? ( \.[0-9]+ | [0-9]+(\.[0-9]*)? ) ([eE][-+]?[0-9]+)?
bool looksDecimal(std::string_view s) {
  // The check is needed because strtod would also take hexadecimal or inf, and would stop quietly
  // at trailing text. Here 1. and .5 pass, while a lone point, 1e and 1.5s do not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = skipDigits(s, i);
  if (digits == i) {
    if (i >= s.size() || s[i] != '.') return false;
    std::size_t fraction = skipDigits(s, i + 1);
    if (fraction == i + 1) return false;
    i = fraction;
  } else {
    i = digits;
    if (i < s.size() && s[i] == '.') i = skipDigits(s, i + 1);
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent = skipDigits(s, i);
    if (exponent == i) return false;
    i = exponent;
  }
  return i == s.size();
}

// Sign and decimal digits, read exactly; empty when outside int64.
std::optional<std::int64_t> decimalWhole(std::string_view s) {
  // Expects nothing but an optional sign and digits, as no character is checked here;
  // resolveDecimal ensures that before calling.
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    auto digit = static_cast<unsigned>(c - '0');
    // The bound is 2^63 itself, one more than the largest positive int64, so that the smallest
    // negative value can pass; the test after the loop refuses that magnitude without a minus.
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (magnitude == kLimit) {
    if (!negative) return std::nullopt;
    return std::numeric_limits<std::int64_t>::min();
  }
  auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<Resolved> resolveDecimal(std::string_view s) {
  if (!looksDecimal(s)) return std::nullopt;
  // The process never changes the C locale, so '.' is the decimal point.
  double value = std::strtod(std::string(s).c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;  // too large: stays text
  Resolved r;
  r.tag = Tag::Float;
  r.real = value;
  // A whole number can reach this point when resolveWhole refused it, such as 089. It is typed as
  // a float but also gets its exact value 89, because a double holds whole numbers exactly only up
  // to 2^53.
  if (s.find_first_of(".eE") == std::string_view::npos) {
    r.integral = true;
    if (auto exact = decimalWhole(s)) {
      r.wholeFits = true;
      r.whole = *exact;
    }
  }
  return r;
}

Resolved fixed(Tag tag, bool truth = false, double real = 0) {
  Resolved r;
  r.tag = tag;
  r.truth = truth;
  r.real = real;
  return r;
}

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

}  // namespace

Result<Document> parseFirstDocument(std::string_view input) {
  Parser parser;
  if (!parser.ready) return Error{"yaml: out of memory"};
  // libyaml keeps a pointer to this text and does not copy it, so the input must stay alive until
  // the loop ends.
  yaml_parser_set_input_string(
      &parser.handle, reinterpret_cast<const unsigned char*>(input.data()),
      input.size());
  Document document;
  TreeBuilder builder(document);
  for (;;) {
    // A fresh event for each turn is released at the end of the turn and on each return, so the
    // builder copies what it keeps.
    Event event;
    if (!yaml_parser_parse(&parser.handle, &event.handle)) {
      return parserError(parser.handle, input);
    }
    const yaml_event_t& e = event.handle;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        // Stops at the end of the first document, so later ones do not enter the tree. An input
        // without a document gets here through the stream end with no node attached.
        return document;
      case YAML_SCALAR_EVENT:
        builder.scalar(e);
        break;
      case YAML_ALIAS_EVENT:
        if (Status s = builder.alias(e); !s) return s.error();
        break;
      case YAML_SEQUENCE_START_EVENT:
        if (Status s = builder.open(Kind::Sequence, e, e.data.sequence_start.tag,
                                    e.data.sequence_start.anchor);
            !s) {
          return s.error();
        }
        break;
      case YAML_MAPPING_START_EVENT:
        if (Status s = builder.open(Kind::Mapping, e, e.data.mapping_start.tag,
                                    e.data.mapping_start.anchor);
            !s) {
          return s.error();
        }
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        builder.close();
        break;
      default:
        // Events such as the start of the stream or document carry no node.
        break;
    }
  }
}

std::string_view tagName(Tag tag) {
  switch (tag) {
    case Tag::Str: return "str";
    case Tag::Bool: return "bool";
    case Tag::Int: return "int";
    case Tag::Float: return "float";
    case Tag::Null: return "null";
    case Tag::Seq: return "seq";
    case Tag::Map: return "map";
  }
  return "str";
}

// The type shown is the one the caller passes in. A scalar is quoted with its text as written,
// while a list or mapping has no text and shows only its type, as in !!seq into string.
std::string typeError(const Node& node, Tag tag, std::string_view into) {
  std::string entry = "line " + std::to_string(node.line) + ": cannot unmarshal !!";
  entry += tagName(tag);
  if (tag != Tag::Seq && tag != Tag::Map) {
    entry += " `";
    entry += node.value;
    entry += '`';
  }
  entry += " into ";
  entry += into;
  return entry;
}

Resolved resolve(const Node& node) {
  if (node.kind == Kind::Sequence) return fixed(Tag::Seq);
  if (node.kind == Kind::Mapping) return fixed(Tag::Map);
  if (!node.plain) return fixed(Tag::Str);

  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 11> kTrue = {
      "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::array<std::string_view, 11> kFalse = {
      "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::array<std::string_view, 6> kInfinity = {
      ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"};
  static constexpr std::array<std::string_view, 3> kMinusInfinity = {
      "-.inf", "-.Inf", "-.INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};

  const std::string& v = node.value;
  // This also takes out the empty text, which is why v[0] can be read further down.
  if (oneOf(v, kNull)) return fixed(Tag::Null);
  // Words are compared exactly: Yes and YES are true, but yES stays text.
  if (oneOf(v, kTrue)) return fixed(Tag::Bool, true);
  if (oneOf(v, kFalse)) return fixed(Tag::Bool, false);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (oneOf(v, kInfinity)) return fixed(Tag::Float, false, kInf);
  if (oneOf(v, kMinusInfinity)) return fixed(Tag::Float, false, -kInf);
  if (oneOf(v, kNan)) {
    return fixed(Tag::Float, false, std::numeric_limits<double>::quiet_NaN());
  }

  char first = v[0];
  if (first == '+' || first == '-' || (first >= '0' && first <= '9')) {
    std::string digits;
    // Underscores may group digits, so 1_000 reads as 1000. A text starting with a point skips
    // this step and stays a string if it has one.
    std::remove_copy(v.begin(), v.end(), std::back_inserter(digits), '_');
    // Whole numbers are tried first; the decimal form would also accept 10 and would type it as a
    // float.
    if (auto whole = resolveWhole(digits)) return *whole;
    if (auto decimal = resolveDecimal(digits)) return *decimal;
  } else if (first == '.') {
    if (auto decimal = resolveDecimal(v)) return *decimal;
  }
  return fixed(Tag::Str);
}

// A quoted << is an ordinary key unless it carries the merge tag explicitly.
bool isMergeKey(const Node& key) {
  return key.kind == Kind::Scalar &&
         ((key.plain && key.value == "<<") || key.tag == kMergeTag);
}

}  // namespace tavrin::domain::yaml
