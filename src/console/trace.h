// Where one terminal session's output goes: its trace lines and its log
// lines. The single program writes them to its console (the trace on
// standard output, log lines on standard error); a fleet writes each
// terminal's to a file of its own, or drops them.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tavrin {

class Trace {
 public:
  // Standard output through the console buffer; log lines on standard
  // error, time-stamped.
  static Trace Console();
  // Trace and log lines, in order, to `file`, which the caller owns and
  // closes; a null file drops everything.
  static Trace File(std::FILE* file);
  // Trace and log lines, in order, appended to `text`, which the caller
  // owns.
  static Trace Memory(std::string* text);

  void print(std::string_view text);
  void printLine(std::string_view text);
  // The two texts joined by one blank.
  void printLine(std::string_view first, std::string_view second);
  // Shows what was printed so far, before the session waits on something.
  void flush();
  // One log line: local time "YYYY/MM/DD hh:mm:ss", a blank, the message.
  void log(std::string_view message);

 private:
  Trace(bool console, std::FILE* file, std::string* memory = nullptr)
      : console_(console), file_(file), memory_(memory) {}
  bool console_;
  std::FILE* file_;
  std::string* memory_;
};

}  // namespace tavrin
