/*
 * Checks parseHost against two tables: texts it must split into host and port, and texts it must
 * refuse with an exact message. The messages are compared word for word, so rewording one in the
 * parser means changing it here too.
 */
#include "support/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::web {
namespace {

TEST(ParseHostTest, ReadsWhatAHostHeaderWrites) {
  struct Case {
    const char* text;
    std::string host;
    std::optional<std::uint16_t> port;
  };
  // A port that is not written must stay distinct from port 0, and both ends of the port range are
  // covered.
  const Case cases[] = {
      {"localhost", "localhost", std::nullopt},
      {"localhost:8181", "localhost", 8181},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"tavrin.example:65535", "tavrin.example", 65535},
      {"[::1]", "::1", std::nullopt},
      {"[::1]:8181", "::1", 8181},
      {"[fe80::1%25eth0]:80", "fe80::1%25eth0", 80},
      {"Under_Score-1.example", "Under_Score-1.example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HostPort> got = parseHost(c.text);
    // A failed ASSERT leaves the test at once, so value() is not reached on an error, and the
    // remaining rows do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value().host, c.host);
    EXPECT_EQ(got.value().port, c.port);
  }
}

TEST(ParseHostTest, RefusesWithTheWordsOfAnAddress) {
  // The rows also pin which check wins: "::1:8181" has a good port after its last colon, but the
  // colons left in the host are reported first. A sign or a trailing blank spoils a port.
  const std::pair<const char*, const char*> cases[] = {
      {"", "an empty host"},
      {":8181", "an empty host"},
      {"[]:8181", "an empty host"},
      {"::1", "an IPv6 host without brackets ([::1]:PORT)"},
      {"::1:8181", "an IPv6 host without brackets ([::1]:PORT)"},
      {"[::1:8181", "an IPv6 host without brackets ([::1]:PORT)"},
      {"a]b:80", "an IPv6 host without brackets ([::1]:PORT)"},
      {"[::1]8181", "a character no host name or address has"},
      {"evil.example/x", "a character no host name or address has"},
      {"user@host", "a character no host name or address has"},
      {"a b", "a character no host name or address has"},
      {"host:", "no port from 0 to 65535"},
      {"host:65536", "no port from 0 to 65535"},
      {"host:+80", "no port from 0 to 65535"},
      {"host:80 ", "no port from 0 to 65535"},
      {"[::1]:x", "no port from 0 to 65535"},
  };
  for (const auto& [text, words] : cases) {
    SCOPED_TRACE(text);
    Result<HostPort> got = parseHost(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, words);
  }
}

}  // namespace
}  // namespace tavrin::web
