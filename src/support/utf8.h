// UTF-8 decoding one sequence at a time, after the table of well-formed
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF. The
// JSON reader and writer step over text with it (an invalid stretch is its
// maximal invalid subpart, which becomes one U+FFFD); the quoting of switch
// values reads the character itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin::utf8 {

// One step through UTF-8 text.
struct Step {
  std::size_t length;  // at least 1
  bool valid;
  char32_t rune;  // the character when valid, otherwise U+FFFD
  // Not valid only because the text ended inside a sequence that was
  // well-formed so far: a reader of a stream may read on and step again.
  bool truncated = false;
};

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence starting at `p` (p < end): a well-formed sequence of
// `length` bytes encoding `rune`, or, when not `valid`, the maximal invalid
// subpart there, of `length` bytes.
inline Step step(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true, lead};
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t trailing;
  char32_t rune;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, kReplacement};
  }
  for (std::size_t i = 1; i <= trailing; ++i) {
    if (p + i >= end) return {i, false, kReplacement, true};
    if (p[i] < low || p[i] > high) return {i, false, kReplacement};
    rune = (rune << 6) | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {trailing + 1, true, rune};
}

// The same for the sequence at the start of `text`, which must not be empty.
inline Step step(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return step(p, p + text.size());
}

}  // namespace tavrin::utf8
