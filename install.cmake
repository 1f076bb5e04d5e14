# Installing the door: `cmake --install <build> --prefix DIR` makes DIR a door
# directory that a host can start the door in:
#
#   qovi           the door
#   QOVITIT.ANS    the title screen
#   QOVIMAIN.ANS   the main screen
#   QOVI.<B0><B0><B0>  the message file (QOVI. and three 0xB0 bytes), empty;
#                  created only when the directory holds no message file
#                  under any spelling, so an install never overwrites a
#                  stored message nor puts a second one beside it
#
# The zip archive (the package presets, or `cpack` in a build directory)
# packs the door, the screens and FILE_ID.DIZ, flat at the archive's root as
# BBS file areas expect, and no message file: unpacking a new version over a
# door directory (`unzip -o`) then leaves the stored message alone, and
# `qovi init` makes the message file once, after the first unpacking. The
# archive is named for the architecture its door runs on.
#
# Components: door (the door and the screens), message (the message file,
# made at install time) and archive (FILE_ID.DIZ, only in the archive).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/qovi" CACHE PATH "The door directory to install into" FORCE)
endif()

install(TARGETS qovi RUNTIME DESTINATION . COMPONENT door)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/screens/QOVITIT.ANS ${CMAKE_CURRENT_LIST_DIR}/screens/QOVIMAIN.ANS
        DESTINATION . COMPONENT door)

# The message file. The door finds it under its raw name (three 0xB0 bytes,
# as a DOS disk gives it) and under its UTF-8 spelling (three U+2591 light
# shades), in any case of the letters: an install looks for all of them.
install(
  CODE [[
  # A relative prefix counts from the directory the install runs in, as
  # for the files installed before; the destination root comes in front.
  get_filename_component(door_directory "${CMAKE_INSTALL_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(door_directory "$ENV{DESTDIR}${door_directory}")
  string(ASCII 176 shade_byte)
  string(ASCII 226 150 145 shade_utf8)
  set(raw_name "QOVI.${shade_byte}${shade_byte}${shade_byte}")
  string(TOLOWER "QOVI.${shade_utf8}${shade_utf8}${shade_utf8}" utf8_name)
  string(TOLOWER "${raw_name}" raw_name_lower)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${door_directory}" "${door_directory}/*")
  set(stored "")
  foreach(entry IN LISTS entries)
    string(TOLOWER "${entry}" entry_lower)
    if(entry_lower STREQUAL raw_name_lower OR entry_lower STREQUAL utf8_name)
      set(stored "${entry}")
    endif()
  endforeach()
  if(stored STREQUAL "")
    message(STATUS "Installing: ${door_directory}/QOVI.\\xB0\\xB0\\xB0 (the message file, empty)")
    file(TOUCH "${door_directory}/${raw_name}")
  else()
    string(REPLACE "${shade_byte}" "\\xB0" shown "${stored}")
    message(STATUS "Keeping the stored message: ${door_directory}/${shown}")
  endif()
]]
  COMPONENT message)

# Only in the archive: the description that BBS file areas show.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/FILE_ID.DIZ DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)

# The archive's name tells the architecture by the name `uname -m` gives
# it, with every 32-bit ARM (armv6l, armv7l ...) as arm: the 32-bit door is
# made for the oldest of them.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qovi_architecture)
if(qovi_architecture MATCHES "^(arm64|aarch64)")
  set(qovi_architecture aarch64)
elseif(qovi_architecture MATCHES "^arm")
  set(qovi_architecture arm)
elseif(qovi_architecture MATCHES "^(amd64|x86_64|x64)$")
  set(qovi_architecture x86_64)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qovi)
set(CPACK_PACKAGE_VENDOR qovi)
set(qovi_archive_name "qovi-${PROJECT_VERSION}-linux-${qovi_architecture}")
set(CPACK_PACKAGE_FILE_NAME "${qovi_archive_name}")
set(CPACK_STRIP_FILES ON)
# The door and archive components in one archive, its files at the root.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL door archive)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
