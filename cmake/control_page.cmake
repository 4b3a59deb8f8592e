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
# terminal.html holds /*@STYLE_CSS@*/ and /*@TERMINAL_JS@*/ once each,
# replaced by style.css and terminal.js. The text goes in as a byte array,
# so that nothing in it needs escaping for C++.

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

# occurrences(TEXT NEEDLE OUT): how often NEEDLE is in TEXT.
function(occurrences text needle out)
  string(REPLACE "${needle}" "" rest "${text}")
  string(LENGTH "${text}" all)
  string(LENGTH "${rest}" left)
  string(LENGTH "${needle}" one)
  math(EXPR n "(${all} - ${left}) / ${one}")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# inlined(FILE END OUT): the text of FILE, which goes between <END> and
# </END> and so must not hold </END in any letter case.
function(inlined file end out)
  file(READ "${PAGE_DIR}/${file}" text)
  string(TOLOWER "${text}" lower)
  occurrences("${lower}" "</${end}" n)
  if(n GREATER 0)
    message(FATAL_ERROR "control page: ${file} holds </${end}, which would end the page's ${end}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

inlined(style.css style style)
inlined(terminal.js script script)

file(READ "${PAGE_DIR}/terminal.html" text)
foreach(marker "/*@STYLE_CSS@*/" "/*@TERMINAL_JS@*/")
  occurrences("${text}" "${marker}" n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "control page: terminal.html holds ${marker} ${n} times instead of once")
  endif()
endforeach()
string(REPLACE "/*@STYLE_CSS@*/" "${style}" text "${text}")
string(REPLACE "/*@TERMINAL_JS@*/" "${script}" text "${text}")
string(HEX "${text}" hex)
string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")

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
