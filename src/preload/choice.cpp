#include "preload/choice.h"

#include <string>
#include <string_view>

#include "support/utf8.h"

namespace tavrin::preload {
namespace {

constexpr std::string_view kBinary = "01_";
constexpr std::string_view kOctal = "01234567_";
constexpr std::string_view kDecimal = "0123456789_";
constexpr std::string_view kHexadecimal = "0123456789aAbBcCdDeEfF_";

bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int lower(char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

Error syntaxError(std::string_view token) {
  return Error{"parsing \"" + std::string(token) + "\": invalid syntax"};
}

Error rangeError(std::string_view token) {
  return Error{"parsing \"" + std::string(token) + "\": value out of range"};
}

// Underscores may only separate digits, or follow a base prefix, and never
// end the number.
bool underscoresOk(std::string_view digits, bool afterPrefix) {
  char last = afterPrefix ? '0' : '^';
  for (char c : digits) {
    if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      last = '0';
    }
  }
  return last != '_';
}

// Converts a complete literal token: sign, prefix, digits and underscores.
Result<std::int64_t> parseToken(std::string_view token) {
  std::string_view s = token;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntaxError(token);

  unsigned base = 10;
  bool prefixed = false;
  if (s[0] == '0' && s.size() >= 3 &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    base = lower(s[1]) == 'b' ? 2 : lower(s[1]) == 'o' ? 8 : 16;
    prefixed = true;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    // A lone "0" lands here too and reads as zero. The leading 0 also
    // counts as a digit for the underscore rule ("0_7" is 7).
    base = 8;
  }
  if (!underscoresOk(s, prefixed)) return syntaxError(token);

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') continue;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return syntaxError(token);
    }
    if (digit >= base) return syntaxError(token);
    if (overflow) continue;
    if (value > (limit - digit) / base) {
      overflow = true;
    } else {
      value = value * base + digit;
    }
  }
  if (overflow) return rangeError(token);
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

}  // namespace

int CharReader::nextByte() {
  if (held_ >= 0) {
    const int b = held_;
    held_ = -1;
    return b;
  }
  if (atEnd_) return kEndOfInput;
  const int b = next_();
  if (b == kEndOfInput) atEnd_ = true;
  return b;
}

int CharReader::get() {
  if (hasPending_) {
    hasPending_ = false;
    return pending_;
  }
  const int lead = nextByte();
  if (lead == kEndOfInput || lead < 0x80) return lead;
  // A character that ends the number must be taken whole, or its remaining
  // bytes would start the next read; a byte that turns out not to belong to
  // it is kept for the next read.
  unsigned char sequence[4] = {static_cast<unsigned char>(lead)};
  std::size_t length = 1;
  for (;;) {
    const utf8::Step step = utf8::step(sequence, sequence + length);
    if (!step.truncated) {
      if (step.length < length) held_ = sequence[length - 1];
      return kOtherCharacter;
    }
    const int b = nextByte();
    if (b == kEndOfInput) return kOtherCharacter;
    sequence[length++] = static_cast<unsigned char>(b);
  }
}

void CharReader::unget(int c) {
  pending_ = c;
  hasPending_ = true;
}

void CharReader::dropPending() { hasPending_ = false; }

bool CharReader::peek(std::string_view set) {
  int c = get();
  if (c != kEndOfInput) unget(c);
  return c != kEndOfInput && set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool CharReader::accept(std::string_view set, std::string& token) {
  int c = get();
  if (c != kEndOfInput && set.find(static_cast<char>(c)) != std::string_view::npos) {
    token.push_back(static_cast<char>(c));
    return true;
  }
  if (c != kEndOfInput) unget(c);
  return false;
}

Result<std::int64_t> readIntegerLiteral(CharReader& in) {

  int c = in.get();
  while (isBlank(c)) c = in.get();
  if (c == kEndOfInput) return Error{"EOF"};
  in.unget(c);

  std::string token;
  in.accept("+-", token);

  std::string_view digits = kDecimal;
  bool haveDigits = false;
  if (in.accept("0", token)) {
    haveDigits = true;
    digits = kOctal;
    if (in.accept("bB", token)) {
      digits = kBinary;
    } else if (in.accept("oO", token)) {
      digits = kOctal;
    } else if (in.accept("xX", token)) {
      digits = kHexadecimal;
    }
  }
  if (!haveDigits) {
    if (!in.peek(digits)) {
      // Consumes the offending character, as any character that ends a
      // read is; at the end of input there is nothing to consume.
      int bad = in.get();
      if (bad == kEndOfInput) return Error{"EOF"};
      return Error{"expected integer"};
    }
  }
  while (in.accept(digits, token)) {
  }
  // Whatever ended the number is consumed and dropped.
  in.dropPending();
  return parseToken(token);
}

}  // namespace tavrin::preload
