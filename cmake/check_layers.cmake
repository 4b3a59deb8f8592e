# Fails when a file of one layer includes a header of a layer above it, or
# a header that belongs to no layer, so that the layers stay in one order
# and a cycle between them cannot build; and when a file includes a
# third-party header of a library its own layer does not link, a header of
# one system only outside platform/, or any other header in angle brackets
# but the standard library's. Run by the build (see the layer list in
# CMakeLists.txt):
#
#   cmake -DSOURCE_DIR=src -DMANIFEST=layers.txt [-DSTAMP=file] -P check_layers.cmake
#
# MANIFEST has one line per file: its layer's rank (1 at the bottom), the
# layer's name and the file's path under SOURCE_DIR; one line per layer,
# `links LAYER target;target...`, with the libraries it links itself; one
# line per third-party header or folder of headers (ending in /),
# `header NAME LIBRARY`; and one per header of one system only, `system
# NAME`. An include "x/y.h" is looked up beside the including file first,
# then under SOURCE_DIR, as the compiler does. An include <name> without a
# folder or an extension (<vector>, <cstdio>) is the standard library's.

cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR MANIFEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${MANIFEST}" lines)
set(headers "")
set(systemHeaders "")
foreach(line IN LISTS lines)
  if(line MATCHES "^links ([a-z]+) ?(.*)$")
    set(links_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^header ([^ ]+) ([^ ]+)$")
    list(APPEND headers "${CMAKE_MATCH_1}")
    set(library_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^system ([^ ]+)$")
    list(APPEND systemHeaders "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([0-9]+) ([a-z]+) (.+)$")
    set(rank_${CMAKE_MATCH_3} ${CMAKE_MATCH_1})
    set(layer_${CMAKE_MATCH_3} ${CMAKE_MATCH_2})
    list(APPEND files ${CMAKE_MATCH_3})
  else()
    message(FATAL_ERROR "check_layers: unreadable manifest line `${line}`")
  endif()
endforeach()

# Whether `name` is `header` or lies in the folder `header` (ending in /).
function(names_header name header out)
  set(${out} FALSE PARENT_SCOPE)
  if(header MATCHES "/$")
    string(LENGTH "${header}" length)
    string(SUBSTRING "${name}" 0 ${length} start)
    if(start STREQUAL header)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  elseif(name STREQUAL header)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

set(problems "")
foreach(file IN LISTS files)
  set(layer ${layer_${file}})
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(folder "${file}" DIRECTORY)
  foreach(include IN LISTS includes)
    if(include MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      set(name "${CMAKE_MATCH_1}")
      if(NOT name MATCHES "[./]")
        continue()  # the standard library's
      endif()
      set(known FALSE)
      foreach(header IN LISTS headers)
        names_header("${name}" "${header}" match)
        if(match)
          set(known TRUE)
          set(library ${library_${header}})
          if(NOT library IN_LIST links_${layer})
            string(APPEND problems
              "  ${file} (${layer}) includes <${name}> of ${library}, which its layer does not link\n")
          endif()
          break()
        endif()
      endforeach()
      foreach(header IN LISTS systemHeaders)
        if(known)
          break()
        endif()
        names_header("${name}" "${header}" match)
        if(match)
          set(known TRUE)
          if(NOT file MATCHES "^platform/")
            string(APPEND problems
              "  ${file} (${layer}) includes <${name}>, a header of one system, outside platform/\n")
          endif()
        endif()
      endforeach()
      if(NOT known)
        string(APPEND problems
          "  ${file} (${layer}) includes <${name}>, of no library a layer declares\n")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${include}")
    set(target "")
    if(folder AND EXISTS "${SOURCE_DIR}/${folder}/${name}")
      set(target "${folder}/${name}")
    elseif(EXISTS "${SOURCE_DIR}/${name}")
      set(target "${name}")
    endif()
    if(target STREQUAL "" OR NOT DEFINED rank_${target})
      string(APPEND problems
        "  ${file} (${layer}) includes \"${name}\", which belongs to no layer\n")
    elseif(rank_${target} GREATER rank_${file})
      string(APPEND problems
        "  ${file} (${layer}) includes \"${name}\" of layer ${layer_${target}} above it\n")
    endif()
  endforeach()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Includes that break the layers:\n${problems}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
