// Decimal numbers as amounts are written in messages: an optional sign,
// digits with an optional point and fraction, an optional exponent, and
// nothing else. Blanks, hexadecimal, infinities and not-a-number, which the
// C library's number readers would take, are not numbers here. One reader
// for every amount, so that the advice total and the IRIS road agree on
// what a number is; each caller decides what a failure means to it.
#pragma once

#include <string_view>

#include "support/result.h"

namespace tavrin::decimal {

// What parse makes of a nonzero number too small in magnitude for a double,
// which would otherwise read as zero. (Subnormal values are representable
// and always taken.)
enum class Underflow {
  kZero,        // zero, with the text's sign
  kOutOfRange,  // the "value out of range" failure, as for a huge number
};

// Parses all of `text` as [+-] digits [. digits] [(e|E) [+-] digits], with
// at least one digit before or after the point, into the nearest double.
// Fails with the message "invalid syntax" on any other text, the empty one
// included, and with "value out of range" when the magnitude is beyond the
// double range, or below it as `underflow` says.
Result<double> parse(std::string_view text, Underflow underflow);

}  // namespace tavrin::decimal
