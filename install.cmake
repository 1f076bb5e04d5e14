# Installing the door: `cmake --install <build> --prefix DIR` makes DIR a door
# directory that a host can start the door in:
#
#   qovi           the door
#   QOVITIT.ANS    the title screen
#   QOVIMAIN.ANS   the main screen
#   QOVI.<B0><B0><B0>  the message file (QOVI. and three 0xB0 bytes), empty;
#                  created only when the directory holds no message file
#                  under either spelling, so an install never overwrites a
#                  stored message
#
# `cpack -G ZIP` (in the build directory) packs the same files, and
# FILE_ID.DIZ, flat at the root of a zip archive as BBS file areas expect.
# In the archive the message file is spelled in UTF-8 (QOVI. and three
# U+2591 light shades, flagged as UTF-8 in the zip), which the door finds
# just as well: CPack's archive writer takes only UTF-8 names.
#
# Components: door (the door and the screens), message (the message file,
# made at install time) and archive (FILE_ID.DIZ and the archive's message
# file, only in the archive).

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
  set(door_directory "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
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

# Only in the archive: the description that BBS file areas show, and an
# empty message file under its UTF-8 spelling.
string(ASCII 226 150 145 qovi_shade_utf8)
set(qovi_archive_message "${CMAKE_CURRENT_BINARY_DIR}/archive/QOVI.${qovi_shade_utf8}${qovi_shade_utf8}${qovi_shade_utf8}")
if(NOT EXISTS "${qovi_archive_message}")
  file(WRITE "${qovi_archive_message}" "")
endif()
install(FILES ${CMAKE_CURRENT_LIST_DIR}/FILE_ID.DIZ "${qovi_archive_message}" DESTINATION . COMPONENT archive
        EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qovi)
set(CPACK_PACKAGE_VENDOR qovi)
set(CPACK_PACKAGE_FILE_NAME "qovi-${PROJECT_VERSION}")
# The door and archive components in one archive, its files at the root.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL door archive)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
