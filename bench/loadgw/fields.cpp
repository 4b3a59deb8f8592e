/*
 * Picks four string members out of a JSON object, by a light scan at first and by the JSON library
 * once the scan meets a nested value. The scan fills the caller's Fields as it goes and does not
 * clear them, so they should be passed in fresh and ignored after a false result. The decoder
 * empties them first, so nothing of the abandoned scan is left.
 */
#include "fields.h"

#include "support/json.h"

namespace loadgw {
namespace {

enum class Flat { kRead, kNotAnObject, kNested };

Flat readFlat(std::string_view m, Fields& f) {
  size_t i = 0;
  const size_t n = m.size();
  auto ws = [&] {
    while (i < n && (m[i] == ' ' || m[i] == '\n' || m[i] == '\r' || m[i] == '\t')) ++i;
  };
  auto text = [&](std::string_view& out) {
    if (i >= n || m[i] != '"') return false;
    // A backslash takes the next character with it, so an escaped quote does not end the string.
    // After a trailing backslash `j` may lie beyond `n`, which the check below catches.
    size_t j = i + 1;
    while (j < n && m[j] != '"') j += m[j] == '\\' ? 2 : 1;
    if (j >= n) return false;
    out = m.substr(i + 1, j - i - 1);
    i = j + 1;
    return true;
  };
  // A number, true, false or null: up to the next delimiter.
  auto skipScalar = [&] {
    const size_t from = i;
    while (i < n && m[i] != ',' && m[i] != '}' && m[i] != ']' && m[i] != ' ' && m[i] != '\n')
      ++i;
    // An empty value, as in {"a":}, is refused.
    return i > from;
  };
  ws();
  if (i >= n || m[i] != '{') return Flat::kNotAnObject;
  ++i;
  ws();
  if (i < n && m[i] == '}') return Flat::kRead;
  for (;;) {
    ws();
    std::string_view key;
    if (!text(key)) return Flat::kNotAnObject;
    ws();
    if (i >= n || m[i] != ':') return Flat::kNotAnObject;
    ++i;
    ws();
    if (i < n && m[i] == '"') {
      std::string_view value;
      if (!text(value)) return Flat::kNotAnObject;
      if (key == "type") f.type = value;
      else if (key == "id") f.id = value;
      else if (key == "result") f.result = value;
      else if (key == "tid") f.tid = value;
    } else if (i < n && (m[i] == '{' || m[i] == '[')) {
      return Flat::kNested;
    } else if (!skipScalar()) {
      return Flat::kNotAnObject;
    }
    ws();
    if (i < n && m[i] == ',') {
      // A key must follow the comma, so {"a":1,} is refused.
      ++i;
      continue;
    }
    if (i < n && m[i] == '}') {
      ++i;
      break;
    }
    return Flat::kNotAnObject;
  }
  ws();
  // Only white space may follow the closing brace.
  return i == n ? Flat::kRead : Flat::kNotAnObject;
}

// A member of the wrong type is no fault of the message here: it stays
// empty, as on the flat path, and the message is still acted on.
bool decodeFields(std::string_view m, Fields& f) {
  f = Fields();
  // The whole text is checked first, because the result of decode is ignored.
  if (!tavrin::json::validate(m)) return false;
  const tavrin::json::Field fields[] = {
      {"type", &f.type}, {"id", &f.id}, {"result", &f.result}, {"tid", &f.tid}};
  (void)tavrin::json::decode(m, fields);
  return true;
}

}  // namespace

bool readFields(std::string_view m, Fields& f) {
  switch (readFlat(m, f)) {
    case Flat::kRead:
      return true;
    case Flat::kNested:
      return decodeFields(m, f);
    case Flat::kNotAnObject:
      break;
  }
  return false;
}

}  // namespace loadgw
