# The include half of the layer check (the ctest test LayerCheck.Includes):
# every #include "DIR/NAME" in a checked folder must name the folder itself
# (or a folder below it) or a folder that the folder may use, and never a
# private header of another folder (NAME ending in _internal.h, or
# decoders.h). Includes without a directory (generated headers) and <...>
# ones are not looked at. The link half, which catches calls, is the
# layercheck_* programs of the top-level CMakeLists.txt.
#
#   cmake -DQV_SOURCE_DIR=TREE -DQV_RULES=FILE -P scripts/check-includes.cmake
#
# FILE sets QV_INCLUDE_RULES: one entry "FOLDER=USE,USE,..." per checked
# folder (paths relative to TREE). Every wrong include is reported; the
# script fails when there is one.
cmake_minimum_required(VERSION 3.25)
if(NOT QV_SOURCE_DIR OR NOT QV_RULES)
  message(FATAL_ERROR "usage: cmake -DQV_SOURCE_DIR=TREE -DQV_RULES=FILE -P check-includes.cmake")
endif()
include(${QV_RULES})

set(wrong 0)
set(checked 0)
foreach(rule IN LISTS QV_INCLUDE_RULES)
  string(REGEX MATCH "^([^=]+)=(.*)$" unused "${rule}")
  set(folder "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" uses "${CMAKE_MATCH_2}")
  file(GLOB_RECURSE files ${QV_SOURCE_DIR}/${folder}/*.cpp ${QV_SOURCE_DIR}/${folder}/*.h)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH rel ${QV_SOURCE_DIR} ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      get_filename_component(dir "${inc}" DIRECTORY)
      get_filename_component(name "${inc}" NAME)
      if(dir STREQUAL "")
        continue()
      endif()
      math(EXPR checked "${checked} + 1")
      if(dir STREQUAL folder OR dir MATCHES "^${folder}/")
        continue()
      endif()
      if(NOT dir IN_LIST uses)
        string(REPLACE ";" ", " shown "${uses}")
        if(shown STREQUAL "")
          set(shown "none")
        endif()
        message("${rel}: includes \"${inc}\": ${folder} uses only its own headers and "
                "those of: ${shown}")
        math(EXPR wrong "${wrong} + 1")
      elseif(name MATCHES "_internal\\.h$" OR name STREQUAL "decoders.h")
        message("${rel}: includes \"${inc}\", a private header of ${dir}")
        math(EXPR wrong "${wrong} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(wrong GREATER 0)
  message(FATAL_ERROR "${wrong} include(s) against the layers")
endif()
message("layer check: ${checked} includes of a folder's header, each one allowed")
