// The fleet's two web pages, built into the program from src/fleet/pages/
// by cmake/pages.cmake with their chart script and style inlined: each is
// one self-contained HTML document that loads nothing from elsewhere.
#pragma once

#include <string_view>

namespace tavrin::fleet::pages {

// The live page served at GET / of -listen. It asks for api/status,
// relative to its own address, every second. Valid for the program's life.
std::string_view live();

// The HTML report of -html, holding kReportToken exactly once, inside
// <script id="report" type="application/json">: the program writes the
// report's JSON there, with every '<' written as \u003c so that no text of
// the report can end the script. Valid for the program's life.
std::string_view report();

inline constexpr std::string_view kReportToken = "@REPORT@";

}  // namespace tavrin::fleet::pages
