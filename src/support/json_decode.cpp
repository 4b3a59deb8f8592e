// Decoding straight from parser events into a record's field table.
//
// The parser is driven through its event interface, which keeps its own
// nesting on the heap; this side keeps only a counter for values being
// skipped and one level per list or list item being filled, so deeply
// nested input cannot exhaust the call stack.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "support/ascii.h"
#include "support/json.h"

namespace tavrin::json {
namespace {

using Json = nlohmann::json;

// Collects the parser's complaint, worded for the log.
class SyntaxError {
 public:
  bool failed() const { return failed_; }
  // The parser rejects numbers beyond the double range, which are valid
  // JSON; the caller then tames them and parses again.
  bool numberOverflow() const { return numberOverflow_; }
  const std::string& message() const { return message_; }

  void record(const nlohmann::detail::exception& ex) {
    failed_ = true;
    numberOverflow_ = ex.id == 406;
    const auto* parseError = dynamic_cast<const nlohmann::detail::parse_error*>(&ex);
    stoppedAt_ = parseError ? parseError->byte : 0;
    std::string_view what = ex.what();
    // Drops the library's "[json.exception.parse_error.101] " tag.
    if (what.starts_with('[')) {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    message_ = "json: ";
    message_ += shortenLastRead(what);
  }

  // Where the parser stopped, counted in bytes from 1.
  std::size_t stoppedAt() const { return stoppedAt_; }

  // The parser takes a NUL byte for the end of the input: text after it
  // would pass unseen, and an error there would speak of a missing end.
  void recordNul(std::string_view text, std::size_t at) {
    const std::size_t lineStart = text.rfind('\n', at);
    const std::size_t line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    const std::size_t column = lineStart == std::string_view::npos ? at + 1 : at - lineStart;
    failed_ = true;
    message_ = "json: parse error at line " + std::to_string(line) + ", column " +
               std::to_string(column) + ": syntax error - unexpected NUL byte";
  }

  void recordByteOrderMark() {
    failed_ = true;
    message_ =
        "json: parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte order mark; expected white space or a value";
  }

 private:
  // The parser quotes the whole token it was reading, which for an
  // unterminated string can be the rest of the message.
  static std::string shortenLastRead(std::string_view what) {
    constexpr std::string_view kLead = "; last read: '";
    constexpr std::size_t kKeep = 40;
    const std::size_t lead = what.find(kLead);
    if (lead == std::string_view::npos) return std::string(what);
    const std::size_t start = lead + kLead.size();
    std::size_t end = what.rfind("'; expected ");
    if (end == std::string_view::npos || end < start) end = what.size() - 1;
    if (end <= start || end - start <= kKeep) return std::string(what);
    std::size_t cut = start + kKeep;
    // Cuts before a UTF-8 continuation byte, never inside a character.
    while (cut > start && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
    std::string shortened(what.substr(0, cut));
    shortened += "...";
    shortened += what.substr(end);
    return shortened;
  }

  bool failed_ = false;
  bool numberOverflow_ = false;
  std::size_t stoppedAt_ = 0;
  std::string message_;
};

const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.key == key) return &field;
  }
  for (const Field& field : fields) {
    if (equalsIgnoringCase(field.key, key)) return &field;
  }
  return nullptr;
}

const char* typeName(const Field& field) {
  switch (field.target.index()) {
    case 0: return "string";
    case 1: return "int64";
    default: return "array of objects";
  }
}

// Fills a field table from parser events. Only values that land in a
// known list push a level; everything else is a counter.
class Decoder {
 public:
  explicit Decoder(std::span<const Field> fields) : fields_(fields) {}

  bool null() {
    if (place().where == Place::kItem) appendEmptyItem();
    return true;
  }
  bool boolean(bool) {
    mismatch(place(), "bool");
    return true;
  }
  bool number_integer(Json::number_integer_t value) { return whole(value, true); }
  bool number_unsigned(Json::number_unsigned_t value) {
    constexpr auto kMax = static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
    return whole(static_cast<std::int64_t>(value), value <= kMax);
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return whole(0, false); }
  bool string(Json::string_t& value) {
    const Place at = place();
    std::string* const* target = at.field ? std::get_if<std::string*>(&at.field->target) : nullptr;
    if (at.where == Place::kField && target) {
      (*target)->assign(value);
    } else {
      mismatch(at, "string");
    }
    return true;
  }
  bool binary(Json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    const Place at = place();
    if (at.where == Place::kTop) {
      topOpen_ = true;
    } else if (at.where == Place::kItem && list(*at.field).append) {
      Level& item = levels_.emplace_back();
      item.owned = list(*at.field).append();
      item.fields = item.owned;
    } else {
      mismatch(at, "object");
      ++skipDepth_;
    }
    return true;
  }
  bool key(Json::string_t& name) {
    if (skipDepth_ == 0) pending_ = findField(currentFields(), name);
    return true;
  }
  bool end_object() { return close(); }

  bool start_array(std::size_t) {
    const Place at = place();
    if (at.where == Place::kField && at.field->target.index() == 2) {
      const ObjectList& target = list(*at.field);
      if (target.clear) target.clear();
      Level& level = levels_.emplace_back();
      level.member = at.field;
    } else {
      mismatch(at, "array");
      ++skipDepth_;
    }
    return true;
  }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_.record(ex);
    return false;
  }

  SyntaxError& syntax() { return syntax_; }

  Status status() const {
    if (syntax_.failed()) return Error{syntax_.message()};
    if (typeError_.empty()) return {};
    return Error{typeError_};
  }

 private:
  // Where the value that is starting goes.
  struct Place {
    enum Where { kSkip, kTop, kField, kItem } where;
    const Field* field;  // the member; for kItem the list member
  };

  // One list being filled, or one of its items.
  struct Level {
    const Field* member = nullptr;  // set for a list
    std::vector<Field> owned;       // an item's fields
    std::span<const Field> fields;
  };

  static const ObjectList& list(const Field& field) { return std::get<ObjectList>(field.target); }

  Place place() {
    if (skipDepth_ > 0) return {Place::kSkip, nullptr};
    if (levels_.empty() && !topOpen_) return {Place::kTop, nullptr};
    if (!levels_.empty() && levels_.back().member) return {Place::kItem, levels_.back().member};
    const Field* field = pending_;
    pending_ = nullptr;
    return {field ? Place::kField : Place::kSkip, field};
  }

  std::span<const Field> currentFields() const {
    return levels_.empty() ? fields_ : levels_.back().fields;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (!levels_.empty()) {
      levels_.pop_back();
    } else {
      topOpen_ = false;
    }
    return true;
  }

  bool whole(std::int64_t value, bool fits) {
    const Place at = place();
    std::int64_t* const* target = at.field ? std::get_if<std::int64_t*>(&at.field->target) : nullptr;
    if (at.where == Place::kField && target && fits) {
      **target = value;
    } else {
      mismatch(at, "number");
    }
    return true;
  }

  void appendEmptyItem() {
    const ObjectList& target = list(*levels_.back().member);
    if (target.append) target.append();
  }

  // A value that its place cannot take. A list item of the wrong type still
  // takes its position in the list, as an empty item.
  void mismatch(const Place& at, const char* kind) {
    switch (at.where) {
      case Place::kSkip:
        return;
      case Place::kTop:
        noteTypeError(std::string(kind) + " into a value of type object");
        return;
      case Place::kField:
        noteTypeError(std::string(kind) + " into field \"" + path(*at.field, levels_.size()) +
                      "\" of type " + typeName(*at.field));
        return;
      case Place::kItem:
        appendEmptyItem();
        noteTypeError(std::string(kind) + " into an item of field \"" +
                      path(*at.field, levels_.size() - 1) + "\" of type object");
        return;
    }
  }

  void noteTypeError(const std::string& detail) {
    if (typeError_.empty()) typeError_ = "json: cannot unmarshal " + detail;
  }

  // The member's key, preceded by the keys of the lists it sits in.
  std::string path(const Field& field, std::size_t levelCount) const {
    std::string result;
    for (std::size_t i = 0; i < levelCount; ++i) {
      if (!levels_[i].member) continue;
      result += levels_[i].member->key;
      result += '.';
    }
    result += field.key;
    return result;
  }

  std::span<const Field> fields_;
  std::vector<Level> levels_;
  const Field* pending_ = nullptr;
  std::size_t skipDepth_ = 0;
  bool topOpen_ = false;
  std::string typeError_;
  SyntaxError syntax_;
};

// Accepts every value; only the syntax counts.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_.record(ex);
    return false;
  }

  SyntaxError& syntax() { return syntax_; }
  Status status() const {
    if (syntax_.failed()) return Error{syntax_.message()};
    return {};
  }

 private:
  SyntaxError syntax_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// End of the JSON number that starts at `i`, or `i` when none does; stops
// where the parser's own number scan would.
std::size_t numberEnd(std::string_view s, std::size_t i) {
  std::size_t j = i;
  if (j < s.size() && s[j] == '-') ++j;
  if (j >= s.size() || !isDigit(s[j])) return i;
  if (s[j] == '0') {
    ++j;
  } else {
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j + 1 < s.size() && s[j] == '.' && isDigit(s[j + 1])) {
    j += 2;
    while (j < s.size() && isDigit(s[j])) ++j;
  }
  if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    if (k < s.size() && isDigit(s[k])) {
      while (k < s.size() && isDigit(s[k])) ++k;
      j = k;
    }
  }
  return j;
}

// Rewrites every number outside the double range as a zero of the same
// length ("0e000"). No record member holds a fraction, so such a number
// decodes the same either way (skipped, or a type error), and error
// positions stay where they were.
std::string tameNumbers(std::string_view text) {
  std::string out(text);
  bool inString = false;
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (inString) {
      if (c == '"') inString = false;
      i += c == '\\' ? 2 : 1;
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    const std::size_t end = numberEnd(out, i);
    if (end == i) {
      ++i;
      continue;
    }
    double value;
    const auto parsed = std::from_chars(out.data() + i, out.data() + end, value);
    const std::size_t digits = out[i] == '-' ? i + 1 : i;
    if (parsed.ec == std::errc::result_out_of_range && end - digits >= 3) {
      out[digits] = '0';
      out[digits + 1] = 'e';
      for (std::size_t k = digits + 2; k < end; ++k) out[k] = '0';
    }
    i = end;
  }
  return out;
}

template <class Handler>
void parse(std::string_view text, Handler& handler) {
  // The parser would skip a byte order mark, which is not white space.
  if (text.starts_with("\xEF\xBB\xBF")) {
    handler.syntax().recordByteOrderMark();
    return;
  }
  const char* begin = text.empty() ? "" : text.data();
  const bool parsed = Json::sax_parse(begin, begin + text.size(), &handler, Json::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed && handler.syntax().numberOverflow()) return;
  const std::size_t nul = text.find('\0');
  if (nul != std::string_view::npos && (parsed || nul < handler.syntax().stoppedAt())) {
    handler.syntax().recordNul(text, nul);
  }
}

template <class Handler, class... Args>
Status run(std::string_view text, const Args&... args) {
  std::string scratch;
  const std::string_view input = sanitize(text, scratch);
  Handler handler(args...);
  parse(input, handler);
  if (!handler.syntax().numberOverflow()) return handler.status();
  // A second pass from scratch: the first one may have filled members, and
  // lists are cleared again when their member comes round.
  const std::string tamed = tameNumbers(input);
  Handler again(args...);
  parse(tamed, again);
  return again.status();
}

}  // namespace

Status decode(std::string_view text, std::span<const Field> fields) {
  return run<Decoder>(text, fields);
}

Status validate(std::string_view text) { return run<Checker>(text); }

}  // namespace tavrin::json
