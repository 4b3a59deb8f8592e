/*
 * Reads and writes host and port texts. Both parsers split the text, take off the brackets of an
 * IPv6 host, then pass the pieces through the same character and port checks, so they fail with
 * the same words. They differ in what may be left out: parseEndpoint needs a port and fills in a
 * missing host, while parseHost needs a host and leaves a missing port unset. isLoopback works on
 * a host whose brackets are already gone.
 */
#include "support/endpoint.h"

#include <cctype>

#include "support/ascii.h"
#include "support/whole_number.h"

namespace tavrin::web {
namespace {

// What keeps `host` (without brackets) from being a host name or address.
std::optional<std::string> hostCharactersProblem(std::string_view host) {
  // The colon and the percent sign are let through for IPv6 addresses and their zones. An empty
  // host passes this loop, so callers must deal with it first.
  for (char c : host) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '-' && c != ':' &&
        c != '%' && c != '_') {
      return "a character no host name or address has";
    }
  }
  return std::nullopt;
}

std::optional<std::uint16_t> portNumber(std::string_view port) {
  // The limit is tested on the 64-bit value, since narrowing first would turn 65536 into port 0.
  const std::optional<std::uint64_t> value = wholeNumber(port);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::string Endpoint::text() const {
  // Only an IPv6 host can hold a colon; without brackets parseEndpoint would refuse the result.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  Endpoint at;
  std::string_view port = text;
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". A bare "::1"
  // splits into ":" and "1", and the colon left in the host gives it away.
  if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      // Refused here because an empty host below means every interface, which only ":PORT" may ask
      // for.
      if (host.empty()) return Error{"an empty host"};
    } else if (host.find_first_of("[]:") != std::string_view::npos) {
      return Error{"an IPv6 host without brackets ([::1]:PORT)"};
    }
    at.host = host.empty() ? "0.0.0.0" : std::string(host);
  } else {
    at.host = "127.0.0.1";
  }
  if (std::optional<std::string> problem = hostCharactersProblem(at.host)) return Error{*problem};
  std::optional<std::uint16_t> number = portNumber(port);
  if (!number) return Error{"no port from 0 to 65535"};
  at.port = *number;
  return at;
}

Result<HostPort> parseHost(std::string_view text) {
  HostPort at;
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    // Without the closing bracket there is no telling where the address ends and the port begins.
    if (close == std::string_view::npos) return Error{"an IPv6 host without brackets ([::1]:PORT)"};
    std::string_view after = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error{"a character no host name or address has"};
      port = after.substr(1);
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (host.find_first_of("[]:") != std::string_view::npos) {
      return Error{"an IPv6 host without brackets ([::1]:PORT)"};
    }
  }
  if (host.empty()) return Error{"an empty host"};
  if (std::optional<std::string> problem = hostCharactersProblem(host)) return Error{*problem};
  at.host = std::string(host);
  // A colon with nothing after it still counts as a written port, so "host:" fails instead of
  // passing as a host without one.
  if (port) {
    at.port = portNumber(*port);
    if (!at.port) return Error{"no port from 0 to 65535"};
  }
  return at;
}

bool isLoopback(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost") || host == "::1") return true;
  // 127.0.0.0/8, written as four numbers.
  if (!host.starts_with("127.")) return false;
  int parts = 2;  // "127" and the first number after it
  for (char c : host.substr(4)) {
    if (c == '.') {
      ++parts;
    } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return false;
    }
  }
  // The dot count alone would accept empty numbers, as in "127.0.0." or "127..0.1".
  return parts == 4 && host.back() != '.' && host.find("..") == std::string_view::npos;
}

}  // namespace tavrin::web
