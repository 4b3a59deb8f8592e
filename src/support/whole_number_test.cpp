/*
 * Runs wholeNumber over one table of texts, each paired with its value or with nullopt where the
 * text must be refused.
 */
#include "support/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tavrin {
namespace {

TEST(WholeNumberTest, TakesDigitsOnlyWithin64Bits) {
  // 18446744073709551615 is the largest 64-bit value, so one more must overflow to nullopt. The
  // last text needs its explicit length 2: built from the bare literal it would end at the NUL and
  // be an acceptable "1".
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"7", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    // Names the failing text, since EXPECT_EQ carries on with the remaining cases.
    SCOPED_TRACE(text);
    EXPECT_EQ(wholeNumber(text), want);
  }
}

}  // namespace
}  // namespace tavrin
