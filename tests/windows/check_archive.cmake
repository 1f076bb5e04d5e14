# cmake -DCPACK=... -DCONFIG=<CPackConfig.cmake> -DDIRECTORY=... -DNAME=... -P check_archive.cmake
#
# Makes the Windows zip archive from the build into DIRECTORY (emptied
# first; the archive is kept there for the Wine tests, which unpack it as a
# sysop does) and fails unless it is named NAME and holds, at its
# root, the door, its manual page, FILE_ID.DIZ, README.TXT, the changelog
# and the licence, and under docs/ the sysop's pages and the sample drop
# files, and nothing else: no screen and no message file, which qovi.exe
# init makes, and no shell wrapper.
cmake_minimum_required(VERSION 3.25)
set(expected
    CHANGELOG.md
    FILE_ID.DIZ
    LICENSE
    README.TXT
    docs/
    docs/cluster.md
    docs/examples/
    docs/examples/CHAIN.TXT
    docs/examples/DOOR.SYS
    docs/examples/DOOR32.SYS
    docs/examples/DORINFO1.DEF
    docs/examples/door32-host
    docs/files.md
    docs/hosts.md
    docs/windows.md
    qovi.1
    qovi.exe)

file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
execute_process(COMMAND ${CPACK} --config ${CONFIG} -G ZIP -B ${DIRECTORY} OUTPUT_VARIABLE said ERROR_VARIABLE said
                RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack: ${result}\n${said}")
endif()
file(GLOB archives RELATIVE "${DIRECTORY}" "${DIRECTORY}/*.zip")
if(NOT archives STREQUAL "${NAME}")
  file(REMOVE_RECURSE "${DIRECTORY}")
  message(FATAL_ERROR "archives made: \"${archives}\", not \"${NAME}\"")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${DIRECTORY}/${NAME} OUTPUT_VARIABLE listing RESULT_VARIABLE result
                TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot list ${NAME}: ${result}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" held "${listing}")
list(SORT held)
if(NOT held STREQUAL expected)
  message(FATAL_ERROR "${NAME} holds \"${held}\", not \"${expected}\"")
endif()
