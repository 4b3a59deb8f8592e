// Pieces of URLs and file names made from outside input: a host that
// cannot make the URL holding it point elsewhere, and a text escaped as one
// path segment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::url {

// What keeps `host` (a host name or address with an optional ":port") from
// being one: "a blank or control character" or "a scheme, path, query or
// user part" (one of / ? # @ \); nothing when it is fine.
std::optional<std::string> hostProblem(std::string_view host);

// Percent-encodes `text` as one URL path segment: unreserved characters
// (letters, digits, "-", ".", "_", "~") pass, every other byte is %XX in
// upper-case hex. A text of only "." or ".." is written as %2E or %2E%2E,
// so that it cannot be taken as a step to the current or parent folder.
std::string escapePathSegment(std::string_view text);

}  // namespace tavrin::url
