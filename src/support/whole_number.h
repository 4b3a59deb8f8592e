// Whole numbers as the programs' options and APIs take them: decimal
// digits only, no sign, no blanks, within 64 bits.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace tavrin {

// The value of `text` when it is one or more decimal digits and nothing
// else, and fits in 64 bits; nullopt for any other text, the empty one
// included.
inline std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tavrin
