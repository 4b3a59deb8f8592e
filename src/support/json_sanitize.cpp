// Repairs incoming text before the strict parser sees it, so that invalid
// UTF-8 and lone surrogate escapes read as U+FFFD instead of failing.
//
// String boundaries are not tracked: outside strings a backslash or a
// non-ASCII byte is a syntax error before and after the repair alike.

#include <cstdint>
#include <cstring>

#include "support/json.h"
#include "support/utf8.h"

namespace tavrin::json {
namespace {

constexpr std::size_t kClean = std::string_view::npos;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at `i`, or -1 when there is none.
long escapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hexValue(static_cast<unsigned char>(s[k]));
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// True when the 8 bytes at `p` are all ASCII and none is a backslash.
bool plainWord(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  const std::uint64_t backslashes = word ^ (kOnes * '\\');
  const std::uint64_t zeroBytes = (backslashes - kOnes) & ~backslashes;
  return ((word | zeroBytes) & kHighBits) == 0;
}

// Position of the first invalid sequence or lone surrogate escape at or
// after `i`, which must not be inside an escape; kClean when there is none.
std::size_t nextRepair(std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = bytes + s.size();
  while (i < s.size()) {
    if (i + 8 <= s.size() && plainWord(bytes + i)) {
      i += 8;
      continue;
    }
    const unsigned char c = bytes[i];
    if (c == '\\') {
      const long unit = escapedUnit(s, i);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(s, i + 6))) {
        i += 12;
      } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        return i;
      } else if (i + 1 < s.size() && bytes[i + 1] < 0x80) {
        // Skips the escaped character so that "\\uD800" is not taken for
        // an escape.
        i += 2;
      } else {
        ++i;
      }
    } else if (c < 0x80) {
      ++i;
    } else {
      const utf8::Step step = utf8::step(bytes + i, end);
      if (!step.valid) return i;
      i += step.length;
    }
  }
  return kClean;
}

void repairFrom(std::string_view s, std::size_t at, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  out.clear();
  out.reserve(s.size() + 16);
  std::size_t done = 0;
  while (at != kClean) {
    out.append(s.data() + done, at - done);
    if (s[at] == '\\') {
      out += "\\ufffd";
      done = at + 6;
    } else {
      out += "\xEF\xBF\xBD";
      done = at + utf8::step(bytes + at, bytes + s.size()).length;
    }
    at = nextRepair(s, done);
  }
  out.append(s.data() + done, s.size() - done);
}

}  // namespace

std::string_view sanitize(std::string_view text, std::string& scratch) {
  const std::size_t first = nextRepair(text, 0);
  if (first == kClean) return text;
  repairFrom(text, first, scratch);
  return scratch;
}

std::string sanitize(std::string_view text) {
  std::string scratch;
  const std::string_view result = sanitize(text, scratch);
  if (result.data() == text.data()) return std::string(text);
  return scratch;
}

}  // namespace tavrin::json
