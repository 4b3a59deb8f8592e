#include "support/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "support/console.h"

namespace tavrin::log {

void line(std::string_view message) {
  std::tm t = platform::localTime(std::time(nullptr));
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec);
  std::string entry = stamp;
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  console::writeError(entry);
}

void fatal(std::string_view message) {
  line(message);
  terminateProcess(1);
}

}  // namespace tavrin::log

namespace tavrin {

void terminateProcess(int status) {
  console::flush();
  std::_Exit(status);
}

}  // namespace tavrin
