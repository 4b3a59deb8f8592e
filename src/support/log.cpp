/*
 * Builds each log entry as one string, stamp first, and hands it to the console in a single call.
 */
#include "support/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support/console.h"

namespace tavrin::log {

std::string entry(std::string_view message) {
  std::tm t = platform::localTime(std::time(nullptr));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  std::string text = stamp;
  text.append(message);
  // The stamp ends in a blank, so back() has a character to read even when the message is empty.
  if (text.back() != '\n') text.push_back('\n');
  return text;
}

void line(std::string_view message) { console::writeError(entry(message)); }

}  // namespace tavrin::log
