// Letter case in protocol texts (JSON keys, HTTP header names and schemes,
// host names): ASCII only, whatever the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

// Whether `a` and `b` are the same text when ASCII letter case is ignored.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    const unsigned char lower = x | 0x20;
    if (lower != (y | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// Whether `text` begins with `prefix` when ASCII letter case is ignored.
inline bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace tavrin
