// JSON as the gateway and the back office speak it.
//
// Reading: the text must be exactly one JSON value with only white space
// around it. Object members are matched to a record's keys exactly first
// and otherwise without regard to ASCII letter case; unknown members are
// ignored; a later duplicate wins; null leaves a member as it is. A value
// of the wrong JSON type leaves its member as it is while the rest is still
// decoded, and the first such error is reported. Invalid UTF-8 (and escaped
// lone surrogates) becomes U+FFFD. Records describe themselves as a table
// of `Field`s; no document tree is built.
//
// Writing: compact objects, members in the order written, with the escaping
// of the wire format (\u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 as
// \ufffd).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace tavrin::json {

struct Field;

// A member holding a list of objects. `append` adds one empty item to the
// list and returns the fields of that item; they are used only until the
// item's object ends. `clear` empties the list; every array value of the
// member starts with it, so that a repeated member replaces the earlier
// items instead of adding to them. `objectList` below supplies both.
struct ObjectList {
  std::function<std::vector<Field>()> append;
  std::function<void()> clear = {};
};

// One member of a record: its wire key and where its value goes. A text
// member takes a JSON string; a whole-number member takes a JSON number
// without fraction or exponent within the signed 64-bit range; a list
// member takes an array whose items are objects (a null item adds an
// empty one). The key must outlive the decoding.
struct Field {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, ObjectList> target;
};

// The list member that fills `items` (a std::vector or std::deque), each
// item described by `fieldsOf`. `items` must outlive the decoding.
template <class Items>
ObjectList objectList(Items& items,
                      std::vector<Field> (*fieldsOf)(typename Items::value_type&)) {
  return ObjectList{[&items, fieldsOf] { return fieldsOf(items.emplace_back()); },
                    [&items] { items.clear(); }};
}

// Decodes `text` into `fields`. The top-level value must be an object or
// null (null changes nothing). Returns the syntax error, or the first type
// error; on a syntax error the fields may be partly filled.
Status decode(std::string_view text, std::span<const Field> fields);

// Checks only that `text` is exactly one JSON value (of any type) with
// white space around it, after the replacements of `sanitize`.
Status validate(std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD (one per
// maximal invalid subpart), and every escaped lone surrogate (\uD800 to
// \uDFFF not forming a pair) with \ufffd. Returns `text` itself when
// nothing needs it, otherwise a view of `scratch`, which it overwrote
// (`text` must not point into `scratch`).
std::string_view sanitize(std::string_view text, std::string& scratch);

// As above, returning a copy.
std::string sanitize(std::string_view text);

// `text` with the value of every object member named `key`, at any depth,
// replaced by `shown` (a JSON value's text); every other byte stays as it
// was. Keys match as `decode` matches them: after their escapes, without
// regard to ASCII letter case. A text that is not JSON is gone through as
// far as it reads like JSON; an unterminated value is hidden to the end.
std::string hideMembers(std::string_view text, std::string_view key, std::string_view shown);

// Appends `text` as a JSON string, quotes included.
void appendQuoted(std::string& out, std::string_view text);

// Builds one compact JSON object, members in call order.
class ObjectWriter {
 public:
  ObjectWriter();
  // Always written; an empty text as "".
  ObjectWriter& text(std::string_view key, std::string_view value);
  // Left out when `value` is empty.
  ObjectWriter& textOmitEmpty(std::string_view key, std::string_view value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  // Closes the object and returns its text, leaving the writer empty.
  std::string finish();

 private:
  void key(std::string_view key);
  std::string out_;
  bool first_ = true;
};

}  // namespace tavrin::json
