/*
 * Tests the decimal reader in two ways: tables of chosen texts for values, rejects and range
 * limits, then random texts judged by a regular expression and strtod. Values are compared bit by
 * bit, so a zero of the wrong sign fails.
 */
#include "support/decimal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>

namespace tavrin::decimal {
namespace {

// Same double, the sign of zero included.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Hexadecimal floating point shows the exact bits, so two doubles that look alike in decimal can
// be told apart.
std::string describe(const Result<double>& r) {
  if (!r) return "error \"" + r.error().message + "\"";
  char text[64];
  std::snprintf(text, sizeof text, "%a", r.value());
  return text;
}

struct ValueCase {
  std::string text;
  double value;
};

// None of these underflows, so both modes must agree. In the last two rows the exponent cancels
// the zeros, 10^400 times 10^-400, so neither part may be judged out of range by itself. 3e-324
// rounds up to the smallest subnormal.
TEST(DecimalTest, ReadsPlainDecimalNotation) {
  const ValueCase cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+0.0", 0.0},
      {"10.5", 10.5},
      {"-12.50", -12.5},
      {"+7", 7.0},
      {"007", 7.0},
      {"5.", 5.0},
      {".5", 0.5},
      {"1e2", 100.0},
      {"1.5E-1", 0.15},
      {"2.5e+1", 25.0},
      {"0.29", 0.29},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-310", 1e-310},  // subnormal: representable
      {"3e-324", 4.9406564584124654e-324},
      {"0e99999999999999999999", 0.0},
      {"-0.0e-99999999999999999999", -0.0},
      {"1" + std::string(400, '0') + "e-400", 1.0},
      {"0." + std::string(399, '0') + "1e400", 1.0},
  };
  for (const ValueCase& c : cases) {
    for (Underflow underflow : {Underflow::kZero, Underflow::kOutOfRange}) {
      Result<double> r = parse(c.text, underflow);
      ASSERT_TRUE(r.has_value()) << c.text << ": " << describe(r);
      EXPECT_TRUE(sameBits(r.value(), c.value)) << c.text << " gave " << describe(r);
    }
  }
}

// The string with an explicit length of 2 keeps its NUL, which a plain literal would lose.
TEST(DecimalTest, RejectsEverythingElse) {
  const std::string cases[] = {
      "",    " 10",  "10 ", "1 0",  "0x10", "0x1p4", "inf",  "-Infinity", "nan",
      "NaN", "1e",   "1e+", "e5",   ".",    ".e1",   "-",    "+",         "+-1",
      "--1", "1,5",  "1_000", "1..2", "1.2.3", "1e1.5", "1\n", std::string("1\0", 2),
      "\xd9\xa1",  // a digit, but not an ASCII one
  };
  for (const std::string& text : cases) {
    for (Underflow underflow : {Underflow::kZero, Underflow::kOutOfRange}) {
      Result<double> r = parse(text, underflow);
      ASSERT_FALSE(r.has_value()) << "\"" << text << "\" gave " << describe(r);
      EXPECT_EQ(r.error().message, "invalid syntax") << text;
    }
  }
}

struct RangeCase {
  std::string text;
  bool tiny;        // rounds to zero rather than to infinity
  // Ignored when `tiny` is false, as the number then fails in both modes.
  double zero;      // what Underflow::kZero gives for a tiny one
};

// The rows sit close to the limits: 2e-324 is under half the smallest subnormal, about 4.94e-324,
// and so rounds to zero, while 1.7976931348623159e308 lies just past the point where rounding
// still gives the largest double.
TEST(DecimalTest, OutOfRangeUnlessTinyAndTakenAsZero) {
  const RangeCase cases[] = {
      {"1e400", false, 0},
      {"-1e309", false, 0},
      {"1.7976931348623159e308", false, 0},
      {"1" + std::string(400, '0'), false, 0},
      {"1e99999999999999999999", false, 0},
      {"1e-400", true, 0.0},
      {"-1e-400", true, -0.0},
      {"2e-324", true, 0.0},
      {"0." + std::string(400, '0') + "1", true, 0.0},
      {"-1e-99999999999999999999", true, -0.0},
      {"+1" + std::string(400, '0') + "e-99999999999999999999", true, 0.0},
  };
  for (const RangeCase& c : cases) {
    Result<double> strict = parse(c.text, Underflow::kOutOfRange);
    ASSERT_FALSE(strict.has_value()) << c.text << " gave " << describe(strict);
    EXPECT_EQ(strict.error().message, "value out of range") << c.text;

    Result<double> lenient = parse(c.text, Underflow::kZero);
    if (c.tiny) {
      ASSERT_TRUE(lenient.has_value()) << c.text << ": " << describe(lenient);
      EXPECT_TRUE(sameBits(lenient.value(), c.zero)) << c.text << " gave " << describe(lenient);
    } else {
      ASSERT_FALSE(lenient.has_value()) << c.text << " gave " << describe(lenient);
      EXPECT_EQ(lenient.error().message, "value out of range") << c.text;
    }
  }
}

// Random short texts against an independent reading: the grammar as a
// regular expression, the value and its range from strtod.
TEST(DecimalTest, AgreesWithRegexAndStrtod) {
  // regex_match needs the whole text to fit, which keeps strtod away from forms it would accept,
  // such as a leading blank or "0x1".
  const std::regex grammar(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
  // Digits are repeated to make valid numbers frequent; the blank and the x are there for rejects.
  const std::string alphabet = "0123456789012345678900000999+-..eE x";
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(12);
  std::uniform_int_distribution<std::size_t> length(0, 10);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  int numbers = 0;
  for (int n = 0; n < 50000; ++n) {
    std::string text(length(random), ' ');
    for (char& c : text) c = alphabet[pick(random)];
    for (Underflow underflow : {Underflow::kZero, Underflow::kOutOfRange}) {
      Result<double> r = parse(text, underflow);
      if (!std::regex_match(text, grammar)) {
        ASSERT_FALSE(r.has_value()) << "\"" << text << "\" gave " << describe(r);
        ASSERT_EQ(r.error().message, "invalid syntax") << text;
        continue;
      }
      // Counts a valid text twice, once for each underflow mode.
      ++numbers;
      // strtod sets errno on a range error but does not clear it on success, so an old value would
      // be misread.
      errno = 0;
      const double expected = std::strtod(text.c_str(), nullptr);
      // ERANGE alone is not enough, since a C library may also set it for subnormal results, which
      // parse accepts; the value decides.
      const bool huge = errno == ERANGE && std::isinf(expected);
      const bool tiny = errno == ERANGE && expected == 0;
      if (huge || (tiny && underflow == Underflow::kOutOfRange)) {
        ASSERT_FALSE(r.has_value()) << "\"" << text << "\" gave " << describe(r);
        ASSERT_EQ(r.error().message, "value out of range") << text;
      } else {
        ASSERT_TRUE(r.has_value()) << "\"" << text << "\": " << describe(r);
        ASSERT_TRUE(sameBits(r.value(), expected)) << text << " gave " << describe(r);
      }
    }
  }
  EXPECT_GT(numbers, 5000);  // the draw reaches the numbers, not only the rejects
}

}  // namespace
}  // namespace tavrin::decimal
