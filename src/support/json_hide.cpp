// Hiding members of a JSON text without decoding it, so that the rest of
// the text stays byte for byte. A string followed by a colon is a key, in
// valid JSON and as far as any other text goes.

#include <cstddef>

#include "support/ascii.h"
#include "support/json.h"

namespace tavrin::json {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// The index just past the string that opens at `i`, or the end.
std::size_t stringEnd(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The index just past the value that starts at `i`, or the end.
std::size_t valueEnd(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the inside of a JSON string, its escapes undone, is `key` in any
// ASCII letter case. Only an ASCII `key` can match.
bool keyIs(std::string_view inside, std::string_view key) {
  std::string decoded;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (decoded.size() > key.size()) return false;
    char c = inside[i];
    if (c == '\\' && i + 1 < inside.size()) {
      c = inside[++i];
      if (c == 'u') {
        if (i + 4 >= inside.size()) return false;
        int unit = 0;
        for (int k = 1; k <= 4; ++k) {
          const int digit = hexDigit(inside[i + k]);
          if (digit < 0) return false;
          unit = unit * 16 + digit;
        }
        if (unit >= 0x80) return false;
        c = static_cast<char>(unit);
        i += 4;
      } else if (c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
        return false;  // a control character, which no key to hide holds
      }
    }
    decoded += c;
  }
  return equalsIgnoringCase(decoded, key);
}

}  // namespace

std::string hideMembers(std::string_view text, std::string_view key, std::string_view shown) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t end = stringEnd(text, i);
    const std::size_t colon = skipBlanks(text, end);
    if (colon < text.size() && text[colon] == ':' && end - i >= 2 &&
        keyIs(text.substr(i + 1, end - i - 2), key)) {
      const std::size_t start = skipBlanks(text, colon + 1);
      const std::size_t stop = valueEnd(text, start);
      if (stop > start) {
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(copied, start - copied));
        out.append(shown);
        copied = stop;
      }
      i = stop;
      continue;
    }
    i = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace tavrin::json
