# cmake -DOBJDUMP=... -DEXECUTABLE=... -P check_imports.cmake
#
# Fails unless the Windows executable imports from the system's own DLLs
# alone, the names compared as Windows compares them, without regard to
# case. A refusal names every other DLL, sorted, on one line.
cmake_minimum_required(VERSION 3.25)
set(allowed advapi32.dll kernel32.dll msvcrt.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE dump RESULT_VARIABLE result TIMEOUT 30)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXECUTABLE}: ${result}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" entries "${dump}")
if(NOT entries)
  message(FATAL_ERROR "no import table in ${EXECUTABLE}")
endif()
set(imported "")
set(refused "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^DLL Name: " "" name "${entry}")
  string(STRIP "${name}" name)
  list(APPEND imported "${name}")
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed)
    list(APPEND refused "${name}")
  endif()
endforeach()
if(refused)
  list(SORT refused CASE INSENSITIVE)
  list(JOIN refused " " shown)
  # On a line of its own, unwrapped, for the check of this check.
  message("imports DLLs that are not the system's: ${shown}")
  message(FATAL_ERROR "${EXECUTABLE} needs DLLs beside it")
endif()
list(JOIN imported " " shown)
message(STATUS "${EXECUTABLE} imports ${shown}")
