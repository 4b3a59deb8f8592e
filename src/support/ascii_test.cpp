#include "support/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin {
namespace {

struct CaseCase {
  std::string a, b;
  bool equal;       // equalsIgnoringCase(a, b)
  bool startsWith;  // startsWithIgnoringCase(a, b)
};

// Only ASCII letters fold: '@' and '`', '[' and '{' differ by the same bit
// as 'A' and 'a', and a byte above 0x7F is never folded.
TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  const CaseCase cases[] = {
      {"Host", "host", true, true},
      {"HTTP://x", "http://", false, true},
      {"https://x", "HTTP://", false, false},
      {"http:/", "http://", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"@", "`", false, false},
      {"[", "{", false, false},
      {"\xC3\x89", "\xC3\xA9", false, false},
      {"a1-Z", "A1-z", true, true},
  };
  for (const CaseCase& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
    EXPECT_EQ(startsWithIgnoringCase(c.a, c.b), c.startsWith);
  }
}

}  // namespace
}  // namespace tavrin
