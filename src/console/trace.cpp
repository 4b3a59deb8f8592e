/*
 * Routes a session's output to the destination fixed at construction: console, file or string.
 * print() tries them in that order and drops the text when none is set.
 */
#include "console/trace.h"

#include "console/console.h"
#include "console/log.h"

namespace tavrin {

Trace Trace::Console() { return Trace(true, nullptr); }

Trace Trace::File(std::FILE* file) { return Trace(false, file); }

Trace Trace::Memory(std::string* text) { return Trace(false, nullptr, text); }

void Trace::print(std::string_view text) {
  if (console_) {
    console::print(text);
  } else if (file_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), file_);
  } else if (memory_ != nullptr) {
    memory_->append(text);
  }
}

void Trace::printLine(std::string_view text) {
  // The console has its own line call; the other destinations get the text and its line end
  // through print().
  if (console_) return console::printLine(text);
  print(text);
  print("\n");
}

void Trace::printLine(std::string_view first, std::string_view second) {
  if (console_) return console::printLine(first, second);
  print(first);
  print(" ");
  print(second);
  print("\n");
}

void Trace::flush() {
  // A file is read after the session, not while it waits.
  if (console_) console::flush();
}

// Off the console, the entry goes through print() and so keeps its place among the trace lines.
void Trace::log(std::string_view message) {
  if (console_) return log::line(message);
  print(log::entry(message));
}

}  // namespace tavrin
