# Writes the door's table of default screens (door/default_screens.h says
# what it holds) from a directory of default screens:
#
#   cmake -DSCREENS=DIR -DOUTPUT=FILE -P door/embed_screens.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../screens/defaults.cmake)

# Hex bytes ("1b5b30") as C++ initialisers ("0x1b,0x5b,0x30,").
function(as_initialisers hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," initialisers "${hex}")
  set(${out} "${initialisers}" PARENT_SCOPE)
endfunction()

set(arrays "")
set(screens "")
set(index 0)
foreach(name IN LISTS qovi_default_screens)
  set(file "${SCREENS}/${name}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "No default screen ${file}")
  endif()
  file(READ "${file}" hex HEX)
  if(hex STREQUAL "")
    message(FATAL_ERROR "The default screen ${file} is empty")
  endif()
  as_initialisers("${hex}" bytes)
  string(APPEND arrays "constexpr unsigned char screen_${index}[] = {${bytes}};\n")
  string(APPEND screens "    {\"${name}\", screen_${index}, sizeof screen_${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

qovi_shipped_screens("${SCREENS}" entries)
set(shipped "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "^(.*)=(.*)$" parts "${entry}")
  as_initialisers("${CMAKE_MATCH_2}" digest)
  string(APPEND shipped "    {\"${CMAKE_MATCH_1}\", {${digest}}},\n")
endforeach()

set(source "// Written by the build from ${SCREENS}; edit the screens, not this.
#include \"door/default_screens.h\"

namespace door {
namespace {
${arrays}}  // namespace

const DefaultScreen default_screens[default_screen_count] = {
${screens}};

const ShippedScreen shipped_screens[] = {
${shipped}    {nullptr, {}},
};

}  // namespace door
")
file(WRITE "${OUTPUT}" "${source}")
