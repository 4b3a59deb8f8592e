// Compact JSON output with the escaping of the wire format.

#include <array>
#include <charconv>

#include "support/json.h"
#include "support/utf8.h"

namespace tavrin::json {
namespace {

// For each ASCII byte: 0 when written as it is, otherwise the letter of its
// short escape, or 'u' for the six-character form.
constexpr std::array<char, 128> kEscapes = [] {
  std::array<char, 128> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  // Kept out of raw form so the text is safe to embed in HTML.
  table['<'] = 'u';
  table['>'] = 'u';
  table['&'] = 'u';
  return table;
}();

void appendUnicodeEscape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = bytes + text.size();
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Bytes written as they are collect in [runStart, i) and are copied in
  // one go.
  std::size_t runStart = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(text.data() + runStart, i - runStart); };
  while (i < text.size()) {
    const unsigned char c = bytes[i];
    if (c < 0x80) {
      const char escape = kEscapes[c];
      if (escape == 0) {
        ++i;
        continue;
      }
      flush();
      if (escape == 'u') {
        appendUnicodeEscape(out, c);
      } else {
        out += '\\';
        out += escape;
      }
      runStart = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (c == 0xE2 && i + 2 < text.size() && bytes[i + 1] == 0x80 &&
        (bytes[i + 2] == 0xA8 || bytes[i + 2] == 0xA9)) {
      flush();
      out += bytes[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      runStart = i;
      continue;
    }
    const utf8::Step step = utf8::step(bytes + i, end);
    if (step.valid) {
      i += step.length;
      continue;
    }
    // One replacement per byte that starts no valid sequence.
    flush();
    out += "\\ufffd";
    runStart = ++i;
  }
  flush();
  out += '"';
}

ObjectWriter::ObjectWriter() : out_("{") {}

void ObjectWriter::key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  appendQuoted(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::text(std::string_view key, std::string_view value) {
  this->key(key);
  appendQuoted(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::textOmitEmpty(std::string_view key, std::string_view value) {
  if (!value.empty()) text(key, value);
  return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view key, std::int64_t value) {
  this->key(key);
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, written.ptr);
  return *this;
}

std::string ObjectWriter::finish() {
  out_ += '}';
  return std::move(out_);
}

}  // namespace tavrin::json
