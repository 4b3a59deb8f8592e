// Reading the operator's choice: one integer literal taken from a byte
// source one byte at a time, so that nothing past the number and the one
// character that ends it is consumed. Several numbers typed on one line are
// thus read one after the other.
//
// Accepted: blanks, tabs and line ends before the number; an optional "+"
// or "-"; the prefixes 0b, 0o, 0x in either case; a leading 0 meaning
// octal ("010" is 8, and "08" reads 0 and stops at the 8); underscores
// between digits or right after a prefix.
#pragma once

#include <cstdint>
#include <functional>

#include "support/result.h"

namespace tavrin::preload {

// Returned by a byte source at the end of its input.
inline constexpr int kEndOfInput = -1;

// Gives the next byte (0 to 255) or kEndOfInput. A source that can fail
// deals with its failure itself.
using ByteSource = std::function<int()>;

// Reads one integer literal from `next`. The character that ends the
// number is consumed and dropped. Fails with "EOF" when the input ends
// before a number, "expected integer" when no digit follows the sign, and
// a parsing error ("invalid syntax", "value out of range") for a misplaced
// underscore, a prefix without digits or a value beyond the signed 64-bit
// range.
Result<std::int64_t> readIntegerLiteral(const ByteSource& next);

}  // namespace tavrin::preload
