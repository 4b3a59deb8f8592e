#include "preload/choice.h"

#include <string>
#include <string_view>

namespace tavrin::preload {
namespace {

// Stands for any character outside ASCII: it is never a digit, sign or
// blank, so its value does not matter, only that it is consumed whole.
constexpr int kOtherCharacter = 0x80;

// Characters from a byte source, with room to put one back.
class CharReader {
 public:
  explicit CharReader(const ByteSource& next) : next_(next) {}

  int get() {
    if (hasPending_) {
      hasPending_ = false;
      return pending_;
    }
    if (atEnd_) return kEndOfInput;
    int b = next_();
    if (b == kEndOfInput) {
      atEnd_ = true;
      return kEndOfInput;
    }
    if (b < 0x80) return b;
    // A character that ends the number must be taken whole, or its
    // remaining bytes would start the next read.
    int more = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
    }
    while (more-- > 0) {
      int c = next_();
      if (c == kEndOfInput) {
        atEnd_ = true;
        break;
      }
      if (c < 0x80 || c > 0xBF) break;
    }
    return kOtherCharacter;
  }

  void unget(int c) {
    pending_ = c;
    hasPending_ = true;
  }

  bool peek(std::string_view set) {
    int c = get();
    if (c != kEndOfInput) unget(c);
    return c != kEndOfInput && set.find(static_cast<char>(c)) != std::string_view::npos;
  }

  // Appends the next character to `token` when it is in `set`.
  bool accept(std::string_view set, std::string& token) {
    int c = get();
    if (c != kEndOfInput && set.find(static_cast<char>(c)) != std::string_view::npos) {
      token.push_back(static_cast<char>(c));
      return true;
    }
    if (c != kEndOfInput) unget(c);
    return false;
  }

 private:
  const ByteSource& next_;
  int pending_ = 0;
  bool hasPending_ = false;
  bool atEnd_ = false;
};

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

Result<std::int64_t> readIntegerLiteral(const ByteSource& next) {
  CharReader in(next);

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
  // Whatever ended the number is dropped with the reader.
  return parseToken(token);
}

}  // namespace tavrin::preload
