// The address a program serves its pages and APIs on, as written in an
// option or a configuration key; and a host as a request's Host header
// names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace tavrin::web {

// "HOST:PORT", "[V6]:PORT", ":PORT" (every interface) or "PORT" (loopback).
struct Endpoint {
  std::string host;  // without brackets; "0.0.0.0" for every interface
  std::uint16_t port = 0;
  std::string text() const;  // host:port, brackets around an IPv6 host
};
Result<Endpoint> parseEndpoint(std::string_view text);

// A host as a Host header or a URL's authority writes it: "NAME",
// "NAME:PORT", "[V6]" or "[V6]:PORT".
struct HostPort {
  std::string host;                   // without brackets
  std::optional<std::uint16_t> port;  // none when not written
};
// Fails with the words parseEndpoint uses: "an empty host", "an IPv6 host
// without brackets ([::1]:PORT)", "a character no host name or address
// has", "no port from 0 to 65535".
Result<HostPort> parseHost(std::string_view text);
// Whether `host` is a loopback address or names this machine's loopback
// ("localhost"), as opposed to an address others may reach.
bool isLoopback(std::string_view host);

}  // namespace tavrin::web
