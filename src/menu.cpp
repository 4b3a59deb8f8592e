#include "menu.h"

#include <string_view>

#include "console/console.h"
#include "platform/platform.h"

namespace tavrin {
namespace {

// One read's worth, as a buffered reader on standard input would take.
constexpr std::size_t kAnswerBuffer = 4096;

}  // namespace

bool isYesAnswer(std::string_view input) {
  // In UTF-8 a byte below 0x80 is always a whole character, so the first
  // character is "y" or "Y" exactly when the first byte is.
  return !input.empty() && (input.front() == 'y' || input.front() == 'Y');
}

Result<bool> menu() {
  console::print("Do you want to complete a preloaded transaction [y/N]: ");
  console::flush();
  char buffer[kAnswerBuffer];
  Result<std::size_t> n = platform::readStdin(buffer, sizeof buffer);
  if (!n) return n.error();
  if (n.value() == 0) return Error{"EOF"};
  // The rest of the read (the rest of the typed line) is dropped on purpose:
  // it must not reach the choice prompt.
  return isYesAnswer(std::string_view(buffer, n.value()));
}

}  // namespace tavrin
