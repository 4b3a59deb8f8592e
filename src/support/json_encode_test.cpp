// Output escaping, object layout, and reading back what was written.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/json.h"

namespace tavrin::json {
namespace {

// Pins the writer's output byte for byte, then reads it back through the decoder. The table tests
// call appendQuoted on an empty string and compare the result with its quotes, while the layout
// test compares whole objects built by ObjectWriter. The round-trip tests write one text and one
// number, decode them into a Record and compare the members, so they fail when writer and reader
// disagree even if each looks right alone.
std::string encoded(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

// The inputs are std::string, not char pointers, so a row can hold a NUL by giving its length, as
// in "a\0b" with length 3.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

TEST(JsonEncode, EscapesStrings) {
  const EscapeCase cases[] = {
      {"empty", "", ""},
      {"plain", "PAY 10.00 /x", "PAY 10.00 /x"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"short escapes", "\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {"NUL", std::string("a\0b", 3), R"(a\u0000b)"},
      {"other controls in lower-case hex", "\x01\x0b\x0e\x1a\x1f", R"(\u0001\u000b\u000e\u001a\u001f)"},
      {"DEL as it is", "\x7f", "\x7f"},
      {"markup characters", "<a href='x'>&amp;</a>", R"(\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      {"valid multibyte as it is", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"invalid byte", "a\xFFz", R"(a\ufffdz)"},
      {"one replacement per byte", "\xE2\x82z", R"(\ufffd\ufffdz)"},
      {"truncated separator", "\xE2\x80", R"(\ufffd\ufffd)"},
      {"truncated four bytes", "\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
      {"overlong", "\xC0\xAF", R"(\ufffd\ufffd)"},
      {"encoded surrogate", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"valid after invalid", "\x80\xC3\xA9", "\\ufffd\xC3\xA9"},
  };
  for (const EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.input), "\"" + c.expected + "\"");
  }
}

TEST(JsonEncode, AppendsToExistingText) {
  std::string out = "x=";
  appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// An omitted member never reaches key(), so it writes no comma and does not count as the first
// member.
TEST(JsonEncode, ObjectWriterLayout) {
  EXPECT_EQ(ObjectWriter().finish(), "{}");
  EXPECT_EQ(ObjectWriter().textOmitEmpty("a", "").finish(), "{}");
  EXPECT_EQ(ObjectWriter()
                .text("type", "PAYACK")
                .text("id", "")
                .textOmitEmpty("tid", "")
                .textOmitEmpty("mid", "M&1")
                .integer("amount", 1050)
                .integer("tip", 0)
                .integer("min", std::numeric_limits<std::int64_t>::min())
                .integer("max", std::numeric_limits<std::int64_t>::max())
                .finish(),
            R"({"type":"PAYACK","id":"","mid":"M\u00261","amount":1050,"tip":0,)"
            R"("min":-9223372036854775808,"max":9223372036854775807})");
  EXPECT_EQ(ObjectWriter().textOmitEmpty("first", "").text("second", "x").finish(), R"({"second":"x"})");
  EXPECT_EQ(ObjectWriter().text("k\"<", "v").finish(), R"({"k\"\u003c":"v"})");
}

struct Record {
  std::string Text;
  std::int64_t Number = 0;
};

std::vector<Field> fieldsOf(Record& r) { return {{"text", &r.Text}, {"number", &r.Number}}; }

// On failure the partly filled record is still returned, so the caller's comparisons run too. The
// field table points into `back` and must not be used after the return.
Record readBack(std::string_view text, std::int64_t number) {
  const std::string encoded = ObjectWriter().text("text", text).integer("number", number).finish();
  Record back;
  const std::vector<Field> fields = fieldsOf(back);
  const Status status = decode(encoded, fields);
  EXPECT_TRUE(status.has_value()) << status.error().message << " in " << encoded;
  return back;
}

TEST(JsonRoundTrip, OddBytesComeBackAsWrittenOrAsReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string back;
  } cases[] = {
      {"<a&b>", "<a&b>"},
      {std::string("\0\x01\x1f\x7f", 4), std::string("\0\x01\x1f\x7f", 4)},
      {"\"\\/\b\f\n\r\t", "\"\\/\b\f\n\r\t"},
      {"a\xE2\x80\xA8z\xE2\x80\xA9", "a\xE2\x80\xA8z\xE2\x80\xA9"},
      {"\xF0\x9F\x98\x80\xC3\xA9", "\xF0\x9F\x98\x80\xC3\xA9"},
      // The writer replaces each bad byte on its own.
      {"bad\xFF\xE2\x82" "end", "bad" + r + r + r + "end"},
      {"\xC0\x80\xED\xA0\x80", r + r + r + r + r},
  };
  for (const auto& c : cases) {
    const Record back = readBack(c.text, -42);
    EXPECT_EQ(back.Text, c.back);
    EXPECT_EQ(back.Number, -42);
  }
}

// Every Unicode scalar value and every single byte, in one message each.
TEST(JsonRoundTrip, EveryCodePointAndByte) {
  std::string all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form and would come back as replacements.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x80) {
      all += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // U+00E9 gives C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
      all += static_cast<char>(0xC0 | (cp >> 6));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      all += static_cast<char>(0xE0 | (cp >> 12));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // U+1F600 gives F0 9F 98 80.
      all += static_cast<char>(0xF0 | (cp >> 18));
      all += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Compared with == inside EXPECT_TRUE so that a mismatch here does not print both texts, each
  // over four million bytes long.
  EXPECT_TRUE(readBack(all, 1).Text == all);

  for (int byte = 0; byte < 256; ++byte) {
    const std::string text = "a" + std::string(1, static_cast<char>(byte)) + "z";
    // Between two ASCII letters a byte from 0x80 up is either a stray continuation or a lead
    // without its continuation, so it is invalid by itself.
    const std::string expected = byte < 0x80 ? text : "a\xEF\xBF\xBDz";
    EXPECT_EQ(readBack(text, byte).Text, expected) << byte;
  }
}

}  // namespace
}  // namespace tavrin::json
