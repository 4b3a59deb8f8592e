# What the scripts that build web pages into the programs share
# (cmake/pages.cmake, cmake/control_page.cmake): a page is one HTML file
# whose markers are replaced by the texts of its script and style, then
# written as C++ initialiser bytes, so that nothing in it needs escaping.
# WHO names the calling script in its messages.
#
# Every page also holds /*@SHARED_CSS@*/ once, ahead of its own style: the
# style all pages share, src/web/page_style.css, or the file that
# SHARED_STYLE names.

cmake_path(SET PAGE_SHARED_STYLE NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../src/web/page_style.css")
if(DEFINED SHARED_STYLE)
  set(PAGE_SHARED_STYLE "${SHARED_STYLE}")
endif()

# page_occurrences(TEXT NEEDLE OUT): how often NEEDLE is in TEXT.
function(page_occurrences text needle out)
  string(REPLACE "${needle}" "" rest "${text}")
  string(LENGTH "${text}" all)
  string(LENGTH "${rest}" left)
  string(LENGTH "${needle}" one)
  math(EXPR n "(${all} - ${left}) / ${one}")
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# page_inlined(WHO PATH END OUT): the text of the file at PATH, which goes
# between <END> and </END> and so must not hold </END in any letter case.
function(page_inlined who path end out)
  file(READ "${path}" text)
  string(TOLOWER "${text}" lower)
  page_occurrences("${lower}" "</${end}" n)
  if(n GREATER 0)
    cmake_path(GET path FILENAME name)
    message(FATAL_ERROR "${who}: ${name} holds </${end}, which would end the page's ${end}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# page_filled(WHO NAME OUT MARKER VARIABLE [MARKER VARIABLE]...): the text of
# page NAME (in the variable OUT) with each MARKER, which must be there
# exactly once, replaced by the text in VARIABLE.
function(page_filled who name out)
  set(text "${${out}}")
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    list(GET pairs ${i} marker)
    page_occurrences("${text}" "${marker}" n)
    if(NOT n EQUAL 1)
      message(FATAL_ERROR "${who}: ${name} holds ${marker} ${n} times instead of once")
    endif()
  endforeach()
  foreach(i RANGE 0 ${last} 2)
    list(GET pairs ${i} marker)
    math(EXPR j "${i} + 1")
    list(GET pairs ${j} variable)
    string(REPLACE "${marker}" "${${variable}}" text "${text}")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# page_bytes(TEXT OUT): TEXT as the bytes of a C++ array initialiser.
function(page_bytes text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()
