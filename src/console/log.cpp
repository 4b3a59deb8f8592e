/*
 * Builds each entry as one finished string, which line() then hands over in a single call.
 */
#include "console/log.h"

#include <ctime>
#include <string>

#include "console/console.h"
#include "platform/platform.h"
#include "support/datetime.h"

namespace tavrin::log {

std::string entry(std::string_view message) {
  std::string text = datetime::format(platform::localTime(std::time(nullptr)), {"/", " ", ":"});
  text.push_back(' ');
  text.append(message);
  // An empty message is fine: the blank pushed above keeps back() valid.
  if (text.back() != '\n') text.push_back('\n');
  return text;
}

void line(std::string_view message) { console::writeError(entry(message)); }

}  // namespace tavrin::log
