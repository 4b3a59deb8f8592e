// File names made from outside input, such as a terminal's tid, that stay
// distinct and harmless wherever the programs run: on Linux, and on macOS
// and Windows, whose file systems ignore letter case and where some names
// are devices. A name depends on its text alone, so the same text gives
// the same name from one run to the next.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::file_name {

// The longest name portable() makes, in bytes, extension included: well
// inside every file system's limit on a name (255), leaving room for the
// folder within the 260 characters of a path that Windows allows.
inline constexpr std::size_t kLongest = 128;

// The file name for `text`, ending in `extension` (a dot and letters, such
// as ".log"). Names of different texts differ even when letter case is
// ignored, but for long names (the last rule):
// - the text is escaped as one URL path segment (url::escapePathSegment):
//   only letters, digits, "-", ".", "_", "~" and %XX remain, never a path;
// - when the text's part before its first dot is a device name of Windows
//   (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, in any case), the last
//   character of that part is escaped too: "CON" gives "CO%4E";
// - a text with a lower-case letter gets "+" and the case of each of its
//   letters in order, "l" or "u": "t1" gives "t1+l", "aB" "aB+lu"; a text
//   without one keeps its escaped form ("T0000001" gives "T0000001");
// - an empty text gives "+";
// - a name longer than kLongest bytes keeps its beginning, never cut inside
//   a %XX, and ends in "+" and 16 upper-case hexadecimal digits of a 64-bit
//   hash (FNV-1a) of the text: distinct unless two such hashes collide.
std::string portable(std::string_view text, std::string_view extension);

}  // namespace tavrin::file_name
