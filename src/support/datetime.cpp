/*
 * Writes a broken-down time as zero-padded numbers, field by field, with the caller's separators
 * between them.
 */
#include "support/datetime.h"

#include <cstdio>

namespace tavrin::datetime {
namespace {

// `width` is a minimum: 10000 at width 4 keeps five digits. An int needs at most 11 characters, so
// the buffer suffices.
void appendNumber(std::string& out, int value, int width) {
  char digits[16];
  const int n = std::snprintf(digits, sizeof digits, "%0*d", width, value);
  out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

std::string format(const std::tm& t, const Layout& layout) {
  std::string out;
  out.reserve(19);
  appendNumber(out, t.tm_year + 1900, 4);
  out += layout.date;
  appendNumber(out, t.tm_mon + 1, 2);
  out += layout.date;
  appendNumber(out, t.tm_mday, 2);
  out += layout.between;
  appendNumber(out, t.tm_hour, 2);
  out += layout.time;
  appendNumber(out, t.tm_min, 2);
  out += layout.time;
  appendNumber(out, t.tm_sec, 2);
  return out;
}

}  // namespace tavrin::datetime
