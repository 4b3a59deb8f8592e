#include "support/file_name.h"

#include <algorithm>
#include <cstdint>

#include "support/url.h"

namespace tavrin::file_name {
namespace {

// Separates what the name adds from the escaped text: escapePathSegment
// writes a "+" as %2B, so the first "+" of a name is always added.
constexpr char kMark = '+';
constexpr char kHex[] = "0123456789ABCDEF";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Windows opens these as devices whatever follows the first dot, and in
// any case; the superscript digits it also counts are escaped already.
bool isDevice(std::string_view stem) {
  std::string name;
  for (char c : stem) name.push_back(upper(c));
  if (name == "CON" || name == "PRN" || name == "AUX" || name == "NUL") return true;
  return name.size() == 4 && (name.starts_with("COM") || name.starts_with("LPT")) &&
         name[3] >= '0' && name[3] <= '9';
}

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

}  // namespace

std::string portable(std::string_view text, std::string_view extension) {
  if (text.empty()) return kMark + std::string(extension);
  std::string name = url::escapePathSegment(text);
  // A device name is letters and digits, which the escape leaves in place.
  const std::size_t stem = std::min(text.find('.'), text.size());
  if (isDevice(text.substr(0, stem))) {
    const auto last = static_cast<unsigned char>(name[stem - 1]);
    name.replace(stem - 1, 1, {'%', kHex[last >> 4], kHex[last & 0x0F]});
  }
  std::string cases;
  bool lower = false;
  for (char c : text) {
    if (isLower(c)) lower = true;
    if (isLower(c) || isUpper(c)) cases.push_back(isLower(c) ? 'l' : 'u');
  }
  std::string added = lower ? kMark + cases : "";

  if (name.size() + added.size() + extension.size() > kLongest) {
    std::size_t keep = std::min(name.size(), kLongest - extension.size() - 17);
    if (keep < name.size()) {
      if (name[keep - 1] == '%') {
        keep -= 1;
      } else if (name[keep - 2] == '%') {
        keep -= 2;
      }
    }
    name.resize(keep);
    // The hash holds the letters' case too.
    const std::uint64_t hash = fnv1a(text);
    added = kMark;
    for (int shift = 60; shift >= 0; shift -= 4) added.push_back(kHex[(hash >> shift) & 0x0F]);
  }
  return name + added + std::string(extension);
}

}  // namespace tavrin::file_name
