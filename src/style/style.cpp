/*
 * Puts an ANSI style sequence before a text and a full reset after it.
 */
#include "style/style.h"

namespace tavrin::style {

std::string Style(std::string_view text, std::string_view code) {
  std::string out;
  // The 7 is 2 for ESC "[", 1 for "m" and 4 for the reset.
  out.reserve(text.size() + code.size() + 7);
  out += "\033[";
  out += code;
  out += 'm';
  out += text;
  out += "\033[0m";
  return out;
}

std::string Bold(std::string_view text) { return Style(text, "1"); }
std::string Red(std::string_view text) { return Style(text, "31"); }
std::string Green(std::string_view text) { return Style(text, "32"); }

}  // namespace tavrin::style
