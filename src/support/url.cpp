/*
 * Checks and escapes text one byte at a time, with no state kept between calls.
 */
#include "support/url.h"

namespace tavrin::url {

std::optional<std::string> hostProblem(std::string_view host) {
  for (char c : host) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character;
    // unsigned, it passes.
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return "a blank or control character";
    if (std::string_view("/?#@\\").find(c) != std::string_view::npos) {
      return "a scheme, path, query or user part";
    }
  }
  return std::nullopt;
}

std::string escapePathSegment(std::string_view text) {
  // Dots are unreserved and would pass the loop below unchanged, so these two texts are caught
  // first.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                      c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      // The high half of the byte comes first: '/' is 0x2F and becomes %2F.
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

}  // namespace tavrin::url
