# Installing the door: `cmake --install <build> --prefix DIR` makes DIR a door
# directory that a host can start the door in:
#
#   qovi           the door, stripped
#   qovi.1         its manual page (man ./qovi.1)
#   qovi-telnet    the wrapper for inetd, socat and systemd sockets
#   qovi-magicka   the wrapper for Magicka BBS's doors.ini
#   QOVITIT.ANS    the title screen
#   QOVIMAIN.ANS   the main screen
#   QOVI.<B0><B0><B0>  the message file (QOVI. and three 0xB0 bytes), empty
#
# The screens and the message file are made as `qovi init` makes them
# (install_defaults.cmake): each only where it is missing, and a screen
# replaced only when it is byte for byte a default an earlier release
# shipped, so installing a new version over the old never touches a stored
# message or a screen the sysop restyled. Run as root, the install gives
# them to the host's user (QOVI_DOOR_USER below).
#
# The zip archive (the package presets, or `cpack` in a build directory)
# packs the door, its manual page and the wrappers, FILE_ID.DIZ, the
# licence, the changelog and README.TXT at the archive's root as BBS file
# areas expect, with the sysop's documents and sample drop files under
# docs/, and no screen and no message file: unpacking a new version over a door directory (`unzip -o`)
# then leaves the sysop's files alone, and `qovi init` makes what is
# missing. The archive is named for the architecture its door runs on.
#
# A Windows build packs the same files with the door as qovi.exe and
# without the wrappers, which are shell scripts; it installs no defaults
# (`qovi.exe init` makes them where the door runs).
#
# Components: door (the door, its manual page and the wrappers), defaults
# (the screens and the message file, made at install time, never packed,
# and before anything the check of QOVI_DOOR_USER) and archive (the
# documents, only in the archive).

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/qovi" CACHE PATH "The door directory to install into" FORCE)
endif()
set(QOVI_DOOR_USER "" CACHE STRING
    "The host's user, for an install as root into a door directory that is root's, or under DESTDIR: the user the screens and the message file it makes go to")

# What the defaults component's scripts are told; first of all, the check
# of QOVI_DOOR_USER, so that a user this machine lacks stops the install
# before it puts anything in place.
if(NOT WIN32)
  install(CODE "set(qovi_source_directory [==[${CMAKE_CURRENT_LIST_DIR}]==])
set(qovi_build_directory [==[${PROJECT_BINARY_DIR}]==])
set(qovi_screens_directory [==[${qovi_screens_directory}]==])
set(qovi_door_user [==[${QOVI_DOOR_USER}]==])" COMPONENT defaults)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_door_user.cmake COMPONENT defaults)
endif()

# The door goes in stripped, as in the archive, whatever the build type:
# a door directory is no place to debug from.
#
# CMake's own line for each file joins the prefix and the destination as
# given ("/opt/qovi/./qovi", "/home/sysop/./door/./qovi" for --prefix
# ./door), and for a target it cannot be turned off: the door goes in as a
# program, stripped here, and the install says the lines itself, each path
# as a person writes it, absolute as install_defaults.cmake makes the door
# directory.
set(CMAKE_INSTALL_MESSAGE NEVER)
install(PROGRAMS $<TARGET_FILE:qovi> DESTINATION . COMPONENT door)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/qovi.1 DESTINATION . COMPONENT door)
set(qovi_listed_files "$<TARGET_FILE_NAME:qovi>" qovi.1)
if(NOT WIN32)
  install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/wrappers/qovi-telnet ${CMAKE_CURRENT_LIST_DIR}/wrappers/qovi-magicka
          DESTINATION . COMPONENT door)
  list(APPEND qovi_listed_files qovi-telnet qovi-magicka)
endif()
unset(CMAKE_INSTALL_MESSAGE)
install(CODE "set(qovi_strip [==[${CMAKE_STRIP}]==])" COMPONENT door)
install(CODE "set(qovi_listed_files [==[${qovi_listed_files}]==])" COMPONENT door)
install(CODE [=[
get_filename_component(qovi_door_directory "${CMAKE_INSTALL_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
foreach(qovi_file IN LISTS qovi_listed_files)
  message(STATUS "Installing: $ENV{DESTDIR}${qovi_door_directory}/${qovi_file}")
endforeach()
execute_process(COMMAND "${qovi_strip}" "$ENV{DESTDIR}${qovi_door_directory}/$<TARGET_FILE_NAME:qovi>"
                RESULT_VARIABLE qovi_not_stripped)
if(qovi_not_stripped)
  message(FATAL_ERROR "${qovi_strip} failed on the door")
endif()
]=] COMPONENT door)

# Last, so that its last line is the install's.
if(NOT WIN32)
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_defaults.cmake COMPONENT defaults)
endif()

# Only in the archive: the description that BBS file areas show, the
# licence, the changelog, the front page as README.TXT without what only a
# source tree holds (archive_readme.cmake), the sysop's documents and the
# sample drop files, each where the documents name it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/FILE_ID.DIZ ${CMAKE_CURRENT_LIST_DIR}/LICENSE
              ${CMAKE_CURRENT_LIST_DIR}/CHANGELOG.md DESTINATION . COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/docs/hosts.md ${CMAKE_CURRENT_LIST_DIR}/docs/files.md
              ${CMAKE_CURRENT_LIST_DIR}/docs/windows.md ${CMAKE_CURRENT_LIST_DIR}/docs/cluster.md DESTINATION docs COMPONENT archive EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/docs/examples/DOOR.SYS ${CMAKE_CURRENT_LIST_DIR}/docs/examples/DOOR32.SYS
              ${CMAKE_CURRENT_LIST_DIR}/docs/examples/DORINFO1.DEF ${CMAKE_CURRENT_LIST_DIR}/docs/examples/CHAIN.TXT
        DESTINATION docs/examples COMPONENT archive EXCLUDE_FROM_ALL)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/docs/examples/door32-host DESTINATION docs/examples COMPONENT archive
        EXCLUDE_FROM_ALL)
install(CODE "set(qovi_front_page [==[${CMAKE_CURRENT_LIST_DIR}/README.md]==])" COMPONENT archive EXCLUDE_FROM_ALL)
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/archive_readme.cmake COMPONENT archive EXCLUDE_FROM_ALL)

# The archive's name tells the system and the architecture, by the name
# `uname -m` gives it on Linux, with every 32-bit ARM (armv6l, armv7l ...)
# as arm: the 32-bit door is made for the oldest of them; on Windows x86_64
# or x86.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qovi_architecture)
if(qovi_architecture MATCHES "^(arm64|aarch64)")
  set(qovi_architecture aarch64)
elseif(qovi_architecture MATCHES "^arm")
  set(qovi_architecture arm)
elseif(qovi_architecture MATCHES "^(amd64|x86_64|x64)$")
  set(qovi_architecture x86_64)
elseif(qovi_architecture MATCHES "^(x86|i[3-6]86)$")
  set(qovi_architecture x86)
endif()
if(WIN32)
  set(qovi_system windows)
else()
  set(qovi_system linux)
endif()

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME qovi)
set(CPACK_PACKAGE_VENDOR qovi)
set(qovi_archive_name "qovi-${PROJECT_VERSION}-${qovi_system}-${qovi_architecture}")
set(CPACK_PACKAGE_FILE_NAME "${qovi_archive_name}")
set(CPACK_STRIP_FILES ON)
# The door and archive components in one archive, its files at the root.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL door archive)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# Only the archive beside the archives: CPack's staging stays in the build
# tree.
set(CPACK_QOVI_STAGING_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_staging.cmake)
include(CPack)
