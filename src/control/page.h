// The virtual-terminal page served at GET / of the control address, built
// into the program from src/control/page/ by cmake/control_page.cmake with
// its script and style inlined: one self-contained HTML document that loads
// nothing from elsewhere.
#pragma once

#include <string_view>

namespace tavrin::control {

// The page, UTF-8. It asks for api/status, api/messages, api/events,
// api/next and api/settlement relative to its own address, so it works
// behind any path the control address is reached by. Valid for the
// program's life.
std::string_view page();

}  // namespace tavrin::control
