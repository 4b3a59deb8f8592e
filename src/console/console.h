// Standard output of the program: the session trace and the operator's
// texts. Output is buffered for speed and flushed at the points where a
// reader must see it (before a log line, before waiting on the gateway or
// the back office, before a pause, before exit). Every function may be
// called from any thread; each call's text reaches the stream whole.
#pragma once

#include <string_view>

namespace tavrin::console {

// Appends text as it is (no line end added).
void print(std::string_view text);

// Appends the items separated by single blanks, then a line end.
void printLine(std::string_view text);
void printLine(std::string_view first, std::string_view second);

// Writes everything buffered to standard output.
void flush();

// Flushes, then writes text with a single write call, so that it cannot
// be split by output of another thread.
void writeWhole(std::string_view text);

// Writes text to standard error at once, after flushing standard output.
void writeError(std::string_view text);

}  // namespace tavrin::console
