// The log: one time-stamped line per entry on standard error, local time
// as "YYYY/MM/DD hh:mm:ss", one blank, the message, and a line end when the
// message has none. Standard output is flushed first so that the two
// streams read in order.
#pragma once

#include <string_view>

namespace tavrin::log {

// Writes one log entry.
void line(std::string_view message);

// Writes one log entry and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tavrin::log

namespace tavrin {

// Flushes standard output and ends the process at once with `status`,
// without running destructors (a background task may still be running).
[[noreturn]] void terminateProcess(int status);

}  // namespace tavrin
