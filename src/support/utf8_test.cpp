/*
 * Checks the UTF-8 decoder in two ways. The first test encodes each code point with a small
 * encoder of its own, decodes the result and compares, then repeats this with the last byte cut
 * off. The second runs a table of hand-written byte strings, mostly malformed ones, through the
 * same step function and compares length, validity and rune.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin::utf8 {
namespace {

// Picks the length by range and puts six bits in each continuation byte: U+20AC becomes E2 82 AC.
// Surrogates are encoded like any other value, which the test below needs to get its invalid
// input.
std::string encoded(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Every character decodes to itself over its whole encoding; cut short by
// its last byte, the rest is one maximal invalid subpart. An encoded
// surrogate is invalid from its first byte.
TEST(Utf8Test, EveryCharacterAndItsTruncation) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const std::string text = encoded(c);
    const Step whole = step(text);
    // U+D800 encodes as ED A0 80. After ED the decoder accepts at most 9F, so it stops at the
    // second byte and the invalid part is the lead byte alone.
    if (c >= 0xD800 && c <= 0xDFFF) {
      ASSERT_FALSE(whole.valid) << std::hex << unsigned(c);
      ASSERT_EQ(whole.length, 1u) << std::hex << unsigned(c);
      continue;
    }
    ASSERT_TRUE(whole.valid) << std::hex << unsigned(c);
    ASSERT_EQ(whole.length, text.size()) << std::hex << unsigned(c);
    ASSERT_EQ(whole.rune, c) << std::hex << unsigned(c);
    // Cutting a one-byte text would leave an empty one, which step does not accept. E2 82 AC cut
    // to E2 82 must give length 2.
    if (text.size() > 1) {
      const Step cut = step(std::string_view(text).substr(0, text.size() - 1));
      ASSERT_FALSE(cut.valid) << std::hex << unsigned(c);
      ASSERT_EQ(cut.length, text.size() - 1) << std::hex << unsigned(c);
      ASSERT_EQ(cut.rune, kReplacement) << std::hex << unsigned(c);
    }
  }
}

struct Case {
  std::string bytes;
  std::size_t length;
  bool valid;
  char32_t rune;
};

// Rows with bytes after the expected length check that step stops in time. In "\xe2\x82" "A" the
// literal is split because the A would otherwise be read as a further hex digit.
TEST(Utf8Test, MaximalInvalidSubparts) {
  const Case cases[] = {
      {"A\x80", 1, true, 'A'},
      {"\xc3\xa9!", 2, true, 0xE9},             // stops after the character
      {"\x80", 1, false, kReplacement},          // a lone continuation byte
      {"\xbf\x80", 1, false, kReplacement},
      {"\xc0\xaf", 1, false, kReplacement},      // overlong lead bytes
      {"\xc1\xbf", 1, false, kReplacement},
      {"\xe0\x80\x80", 1, false, kReplacement},  // overlong three-byte form
      {"\xe0\xa0", 2, false, kReplacement},
      {"\xe2\x82" "A", 2, false, kReplacement},
      {"\xed\xa0\x80", 1, false, kReplacement},  // surrogate
      {"\xed\x9f\xbf", 3, true, 0xD7FF},
      {"\xef\xbf\xbd", 3, true, kReplacement},   // the replacement itself
      {"\xf0\x8f\xbf\xbf", 1, false, kReplacement},  // overlong four-byte form
      {"\xf0\x9f\x98", 3, false, kReplacement},
      {"\xf0\x9f\x98" "A", 3, false, kReplacement},
      {"\xf4\x8f\xbf\xbf", 4, true, 0x10FFFF},
      {"\xf4\x90\x80\x80", 1, false, kReplacement},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 1, false, kReplacement},
      {"\xfe", 1, false, kReplacement},
      {"\xff\xc3", 1, false, kReplacement},
  };
  for (const Case& c : cases) {
    const Step s = step(c.bytes);
    EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(s.rune, c.rune) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace tavrin::utf8
