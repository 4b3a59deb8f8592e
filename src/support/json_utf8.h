// UTF-8 stepping shared by the JSON reader and writer; not for other use.
#pragma once

#include <cstddef>

namespace tavrin::json::utf8 {

// One step through UTF-8 text: a well-formed sequence of `length` bytes,
// or, when not `valid`, its maximal invalid subpart of `length` bytes.
struct Step {
  std::size_t length;
  bool valid;
};

// Steps over the sequence starting at `p` (p < end), following the table of
// well-formed sequences: no overlong forms, no surrogates, nothing above
// U+10FFFF.
inline Step step(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true};
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t trailing;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (p + i >= end || p[i] < low || p[i] > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true};
}

}  // namespace tavrin::json::utf8
