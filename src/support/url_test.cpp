/*
 * Runs the host check and the path segment escaping over tables of inputs with their exact
 * expected results.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/url.h"

namespace tavrin::url {
namespace {

// The NUL case gives its length of 4, because a string made from the bare literal would end at
// "gw" and pass as a host.
TEST(UrlTest, HostProblem) {
  const struct {
    std::string host;
    std::optional<std::string> problem;
  } cases[] = {
      {"gateway.example", std::nullopt},
      {"gateway.example:8443", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"[::1]:443", std::nullopt},
      {"", std::nullopt},
      {"a b", "a blank or control character"},
      {"gw\tx", "a blank or control character"},
      {"gw\nx", "a blank or control character"},
      {std::string("gw\0x", 4), "a blank or control character"},
      {"gw\x7f", "a blank or control character"},
      {"gw/x", "a scheme, path, query or user part"},
      {"https://gw", "a scheme, path, query or user part"},
      {"gw?x", "a scheme, path, query or user part"},
      {"gw#x", "a scheme, path, query or user part"},
      {"user@gw", "a scheme, path, query or user part"},
      {"gw\\x", "a scheme, path, query or user part"},
  };
  for (const auto& c : cases) {
    // A failed EXPECT lets the loop go on, so one run reports every bad row, each named by its
    // input.
    EXPECT_EQ(hostProblem(c.host), c.problem) << c.host;
  }
}

// Escaping works on bytes, not characters: the two characters of two and three bytes give five %XX
// groups. A percent sign in the input is itself escaped, so "100%" becomes "100%25" and text is
// not taken as already encoded.
TEST(UrlTest, EscapePathSegment) {
  const struct {
    std::string id;
    std::string escaped;
  } cases[] = {
      {"abcXYZ-019_", "abcXYZ-019_"},
      {"a.b~c", "a.b~c"},
      {"a/b", "a%2Fb"},
      {"../admin", "..%2Fadmin"},
      {"?q=1", "%3Fq%3D1"},
      {"#top", "%23top"},
      {"100%", "100%25"},
      {"a b+c", "a%20b%2Bc"},
      {"\xc3\xa9\xe2\x82\xac", "%C3%A9%E2%82%AC"},
      {std::string("\0\n\x7f", 3), "%00%0A%7F"},
      {"\\:@&;,", "%5C%3A%40%26%3B%2C"},
      // Whole dot segments would step to this or the parent folder.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapePathSegment(c.id), c.escaped) << c.id;
  }
}

}  // namespace
}  // namespace tavrin::url
