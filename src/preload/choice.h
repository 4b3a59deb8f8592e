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
#include <string>
#include <string_view>
#include <utility>

#include "support/result.h"

namespace tavrin::preload {

// Returned by a byte source at the end of its input.
inline constexpr int kEndOfInput = -1;

// Gives the next byte (0 to 255) or kEndOfInput. A source that can fail
// deals with its failure itself.
using ByteSource = std::function<int()>;

// Characters from a byte source for the literal reader, with room to put
// one back. A character outside ASCII is read whole: a well-formed UTF-8
// sequence, or the maximal invalid part of an ill-formed one, so that no
// byte of it starts the next read. A byte read only to learn that a
// sequence had ended is kept for the next character, so that nothing is
// lost; one reader therefore lasts as long as its source.
class CharReader {
 public:
  explicit CharReader(ByteSource next) : next_(std::move(next)) {}

  // Stands for any character outside ASCII: never a digit, sign or blank.
  static constexpr int kOtherCharacter = 0x80;

  // The next character: an ASCII byte, kOtherCharacter, or kEndOfInput.
  // Once the source has reported its end, it is not asked again.
  int get();
  // Puts `c` back as the next character.
  void unget(int c);
  // Forgets a character put back.
  void dropPending();
  // Whether the next character is in `set`; it stays unread.
  bool peek(std::string_view set);
  // Appends the next character to `token` when it is in `set`.
  bool accept(std::string_view set, std::string& token);

 private:
  int nextByte();

  ByteSource next_;
  int pending_ = 0;
  bool hasPending_ = false;
  int held_ = -1;  // a byte read past a character, or -1
  bool atEnd_ = false;
};

// Reads one integer literal from `in`. The character that ends the
// number is consumed and dropped. Fails with "EOF" when the input ends
// before a number, "expected integer" when no digit follows the sign, and
// a parsing error ("invalid syntax", "value out of range") for a misplaced
// underscore, a prefix without digits or a value beyond the signed 64-bit
// range.
Result<std::int64_t> readIntegerLiteral(CharReader& in);

}  // namespace tavrin::preload
