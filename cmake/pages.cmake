# The fleet's two web pages (src/fleet/pages/), built into the program.
#
# Included by CMakeLists.txt, it defines
#
#   tavrin_fleet_pages(TARGET)
#
# which adds static library TARGET of one generated source defining
# tavrin::fleet::pages::live() and report() (src/fleet/pages.h). The source
# is made again at build time whenever a page, its script or its style
# changes.
#
# Run as a script, it makes that source:
#
#   cmake -DPAGES_DIR=src/fleet/pages -DOUTPUT=pages.cpp -P pages.cmake
#
# Each page holds /*@SHARED_CSS@*/, /*@STYLE_CSS@*/ and /*@CHART_JS@*/ once,
# replaced by the style every page shares (src/web/page_style.css, or the
# file -DSHARED_STYLE names), style.css and chart.js; the finished report page holds @REPORT@ exactly
# once, which the program replaces with the report. The texts go in as byte
# arrays, so that nothing in them needs escaping for C++.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(tavrin_fleet_pages target)
    cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH root)
    set(dir ${root}/src/fleet/pages)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DPAGES_DIR=${dir} -DOUTPUT=${output}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      DEPENDS ${dir}/live.html ${dir}/report.html ${dir}/chart.js ${dir}/style.css
              ${root}/src/web/page_style.css
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page_text.cmake
              ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      COMMENT "Building the fleet's pages into ${target}.cpp"
      VERBATIM)
    add_library(${target} STATIC ${output} ${root}/src/fleet/pages.h)
    target_include_directories(${target} PUBLIC ${root}/src)
  endfunction()
  return()
endif()

foreach(var PAGES_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "pages: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)

page_inlined(pages "${PAGES_DIR}/chart.js" script chart)
page_inlined(pages "${PAGE_SHARED_STYLE}" style shared)
page_inlined(pages "${PAGES_DIR}/style.css" style style)

# page(NAME OUT): the finished text of NAME.html, as C++ initialiser bytes.
function(page name out)
  file(READ "${PAGES_DIR}/${name}.html" text)
  page_filled(pages ${name}.html text "/*@SHARED_CSS@*/" shared "/*@STYLE_CSS@*/" style
              "/*@CHART_JS@*/" chart)
  page_occurrences("${text}" "@REPORT@" n)
  if(name STREQUAL "report" AND NOT n EQUAL 1)
    message(FATAL_ERROR "pages: the finished report.html holds @REPORT@ ${n} times instead of once")
  elseif(NOT name STREQUAL "report" AND NOT n EQUAL 0)
    message(FATAL_ERROR "pages: the finished ${name}.html holds @REPORT@")
  endif()
  page_bytes("${text}" bytes)
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

page(live live_bytes)
page(report report_bytes)

file(WRITE "${OUTPUT}.new" "// Made by cmake/pages.cmake from src/fleet/pages/: edit those, not this.
#include \"fleet/pages.h\"

namespace tavrin::fleet::pages {
namespace {

const unsigned char kLive[] = {
${live_bytes}};

const unsigned char kReport[] = {
${report_bytes}};

}  // namespace

std::string_view live() { return {reinterpret_cast<const char*>(kLive), sizeof kLive}; }

std::string_view report() { return {reinterpret_cast<const char*>(kReport), sizeof kReport}; }

}  // namespace tavrin::fleet::pages
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
