// Console styling with ANSI escape sequences. Styling is always on.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::style {

// ESC "[" code "m", the text unchanged, ESC "[0m".
std::string Style(std::string_view text, std::string_view code);
std::string Bold(std::string_view text);
std::string Red(std::string_view text);
std::string Green(std::string_view text);

}  // namespace tavrin::style
