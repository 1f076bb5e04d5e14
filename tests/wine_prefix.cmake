# cmake -DDIRECTORY=... -DACTION=boot|remove -P wine_prefix.cmake
#
# The booted Wine prefix that every test program running Windows programs
# starts its own prefix from (DIRECTORY/template), so that a test program
# does not boot one for itself (about 15 seconds and 1.3 GB). boot makes it
# anew; remove ends the wineserver of every prefix in DIRECTORY (the
# template's, and those of test programs that were killed before they could
# end theirs) and removes them all. Every Wine run is bounded.
cmake_minimum_required(VERSION 3.25)

function(wine_in prefix limit)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY WINEPREFIX=${prefix} WINEDEBUG=-all
            "WINEDLLOVERRIDES=mscoree,mshtml=;winewayland.drv=d" ${ARGN}
    RESULT_VARIABLE result TIMEOUT ${limit})
  set(result ${result} PARENT_SCOPE)
endfunction()

function(remove_prefixes)
  file(GLOB prefixes LIST_DIRECTORIES true ${DIRECTORY}/*)
  foreach(prefix IN LISTS prefixes)
    if(IS_DIRECTORY ${prefix})
      wine_in(${prefix} 30 wineserver -k)
    endif()
  endforeach()
  file(REMOVE_RECURSE ${DIRECTORY})
endfunction()

remove_prefixes()
if(ACTION STREQUAL "boot")
  file(MAKE_DIRECTORY ${DIRECTORY}/template)
  wine_in(${DIRECTORY}/template 150 wineboot -i)
  set(booted ${result})
  # wineboot leaves its wineserver running a while; the template is whole
  # once it has ended.
  wine_in(${DIRECTORY}/template 30 wineserver -k)
  if(NOT booted EQUAL 0 OR NOT EXISTS ${DIRECTORY}/template/system.reg)
    remove_prefixes()
    message(FATAL_ERROR "wineboot -i: ${booted}")
  endif()
elseif(NOT ACTION STREQUAL "remove")
  message(FATAL_ERROR "ACTION is boot or remove, not '${ACTION}'")
endif()
