#include "support/decimal.h"

#include <charconv>
#include <system_error>

namespace tavrin::decimal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Beyond this an exponent only saturates: no text is long enough for its
// digits to move the number back into the double range.
constexpr long long kExponentLimit = 100'000'000'000'000'000LL;

struct Scan {
  bool valid = false;
  // The power of ten of the first significant digit. The conversion reports
  // overflow and underflow alike; the sign of this tells them apart.
  long long order = 0;
};

Scan scan(std::string_view s) {
  Scan out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissaDigits = 0;
  bool significant = false;
  for (; i < n && isDigit(s[i]); ++i, ++mantissaDigits) {
    if (significant) {
      ++out.order;
    } else if (s[i] != '0') {
      significant = true;
    }
  }
  if (i < n && s[i] == '.') {
    for (++i; i < n && isDigit(s[i]); ++i, ++mantissaDigits) {
      if (significant) continue;
      --out.order;
      if (s[i] != '0') significant = true;
    }
  }
  if (mantissaDigits == 0) return out;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::size_t exponentDigits = 0;
    long long exponent = 0;
    for (; i < n && isDigit(s[i]); ++i, ++exponentDigits) {
      if (exponent < kExponentLimit) exponent = exponent * 10 + (s[i] - '0');
    }
    if (exponentDigits == 0) return out;
    out.order += negative ? -exponent : exponent;
  }
  out.valid = i == n;
  return out;
}

}  // namespace

Result<double> parse(std::string_view text, Underflow underflow) {
  const Scan shape = scan(text);
  if (!shape.valid) return Error{"invalid syntax"};
  // from_chars takes a minus sign but no plus sign, and no locale.
  std::string_view number = text;
  if (number.front() == '+') number.remove_prefix(1);
  const char* end = number.data() + number.size();
  double value = 0;
  auto [stop, ec] =
      std::from_chars(number.data(), end, value, std::chars_format::general);
  if (ec == std::errc() && stop == end) return value;
  if (ec != std::errc::result_out_of_range) return Error{"invalid syntax"};
  // Out of range with a nonzero digit: a huge number, or one that rounds
  // to zero.
  if (shape.order < 0 && underflow == Underflow::kZero) {
    return text.front() == '-' ? -0.0 : 0.0;
  }
  return Error{"value out of range"};
}

}  // namespace tavrin::decimal
