// The log: one time-stamped line per entry on standard error, local time
// as "YYYY/MM/DD hh:mm:ss", one blank, the message, and a line end when the
// message has none. Standard output is flushed first so that the two
// streams read in order.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::log {

// One log entry as text: the time stamp, a blank, the message and a line
// end when the message has none.
std::string entry(std::string_view message);

// Writes one log entry.
void line(std::string_view message);

}  // namespace tavrin::log
