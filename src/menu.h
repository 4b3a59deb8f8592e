// The start-up prompt that offers a preloaded transaction.
#pragma once

#include <string_view>

#include "support/result.h"

namespace tavrin {

// Asks "Do you want to complete a preloaded transaction [y/N]: " and reads
// standard input once (up to 4096 bytes); returns true when the first
// character is "y" or "Y". The rest of that read is dropped. Fails with
// "EOF" at the end of input, or with the read error.
Result<bool> menu();

// True when the first character of `input` is "y" or "Y".
bool isYesAnswer(std::string_view input);

}  // namespace tavrin
