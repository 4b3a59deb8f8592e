# Fails when a file of one layer includes a header of a layer above it, or
# a header that belongs to no layer, so that the layers stay in one order
# and a cycle between them cannot build. Run by the build (see the layer
# list in CMakeLists.txt):
#
#   cmake -DSOURCE_DIR=src -DMANIFEST=layers.txt [-DSTAMP=file] -P check_layers.cmake
#
# MANIFEST has one line per file: its layer's rank (1 at the bottom), the
# layer's name and the file's path under SOURCE_DIR. An include "x/y.h" is
# looked up beside the including file first, then under SOURCE_DIR, as the
# compiler does; system headers (<...>) are not checked.

foreach(var SOURCE_DIR MANIFEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_layers: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${MANIFEST}" lines)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9]+) ([a-z]+) (.+)$")
    message(FATAL_ERROR "check_layers: unreadable manifest line `${line}`")
  endif()
  set(rank_${CMAKE_MATCH_3} ${CMAKE_MATCH_1})
  set(layer_${CMAKE_MATCH_3} ${CMAKE_MATCH_2})
  list(APPEND files ${CMAKE_MATCH_3})
endforeach()

set(problems "")
foreach(file IN LISTS files)
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(folder "${file}" DIRECTORY)
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" name "${include}")
    set(target "")
    if(folder AND EXISTS "${SOURCE_DIR}/${folder}/${name}")
      set(target "${folder}/${name}")
    elseif(EXISTS "${SOURCE_DIR}/${name}")
      set(target "${name}")
    endif()
    if(target STREQUAL "" OR NOT DEFINED rank_${target})
      string(APPEND problems
        "  ${file} (${layer_${file}}) includes \"${name}\", which belongs to no layer\n")
    elseif(rank_${target} GREATER rank_${file})
      string(APPEND problems
        "  ${file} (${layer_${file}}) includes \"${name}\" of layer ${layer_${target}} above it\n")
    endif()
  endforeach()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Includes that point up the layers:\n${problems}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
