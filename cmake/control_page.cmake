# The virtual-terminal page (src/control/page/), built into tavrin.
#
# Included by CMakeLists.txt, it defines
#
#   tavrin_control_page(TARGET)
#
# which adds static library TARGET of one generated source defining
# tavrin::control::page() (src/control/page.h). The source is made again at
# build time whenever the page, its script or its style changes.
#
# Run as a script, it makes that source:
#
#   cmake -DPAGE_DIR=src/control/page -DOUTPUT=page.cpp -P control_page.cmake
#
# terminal.html holds /*@SHARED_CSS@*/, /*@STYLE_CSS@*/ and /*@TERMINAL_JS@*/
# once each, replaced by the style every page shares (src/web/page_style.css,
# or the file -DSHARED_STYLE names), style.css and terminal.js. The text goes
# in as a byte array, so that nothing in it needs escaping for C++.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  function(tavrin_control_page target)
    cmake_path(GET CMAKE_CURRENT_FUNCTION_LIST_DIR PARENT_PATH root)
    set(dir ${root}/src/control/page)
    set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${dir} -DOUTPUT=${output}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      DEPENDS ${dir}/terminal.html ${dir}/terminal.js ${dir}/style.css
              ${root}/src/web/page_style.css
              ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/page_text.cmake
              ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
      COMMENT "Building the virtual-terminal page into ${target}.cpp"
      VERBATIM)
    add_library(${target} STATIC ${output} ${root}/src/control/page.h)
    target_include_directories(${target} PUBLIC ${root}/src)
  endfunction()
  return()
endif()

foreach(var PAGE_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "control page: ${var} is not set")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/page_text.cmake)

page_inlined("control page" "${PAGE_SHARED_STYLE}" style shared)
page_inlined("control page" "${PAGE_DIR}/style.css" style style)
page_inlined("control page" "${PAGE_DIR}/terminal.js" script script)
file(READ "${PAGE_DIR}/terminal.html" text)
page_filled("control page" terminal.html text "/*@SHARED_CSS@*/" shared "/*@STYLE_CSS@*/" style
            "/*@TERMINAL_JS@*/" script)
page_bytes("${text}" bytes)

file(WRITE "${OUTPUT}.new" "// Made by cmake/control_page.cmake from src/control/page/: edit those, not this.
#include \"control/page.h\"

namespace tavrin::control {
namespace {

const unsigned char kPage[] = {
${bytes}};

}  // namespace

std::string_view page() { return {reinterpret_cast<const char*>(kPage), sizeof kPage}; }

}  // namespace tavrin::control
")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
