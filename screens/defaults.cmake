# The default screens: the two that a build carries inside the door, which
# `qovi init` and the install create where they are missing, and the list
# of every default screen a release has shipped (shipped.sha256 beside
# them), by which both tell a default nobody restyled, and replace it with
# the current one, from a sysop's own screen, which they never touch.
#
# A directory of default screens holds QOVITIT.ANS, QOVIMAIN.ANS and
# shipped.sha256: this one, or the test-only one that QOVI_TEST_SCREENS
# names. Included by the build's table writer (door/embed_screens.cmake)
# and by the install's code (install.cmake).

set(qovi_default_screens QOVITIT.ANS QOVIMAIN.ANS)

# The lines of directory/shipped.sha256 into out, each entry as NAME=SUM,
# the sum in lower-case hex. Lines are "SUM  NAME" as sha256sum writes
# them; empty lines and lines starting with # are left out.
function(qovi_shipped_screens directory out)
  file(STRINGS "${directory}/shipped.sha256" lines)
  set(entries "")
  foreach(line IN LISTS lines)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    string(LENGTH "${line}" length)
    if(NOT line MATCHES "^([0-9a-fA-F]+)  (.+)$" OR NOT length GREATER 66)
      message(FATAL_ERROR "${directory}/shipped.sha256: not a line \"SUM  NAME\": ${line}")
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" sum_length)
    if(NOT sum_length EQUAL 64)
      message(FATAL_ERROR "${directory}/shipped.sha256: not a SHA-256: ${line}")
    endif()
    string(TOLOWER "${CMAKE_MATCH_1}" sum)
    list(APPEND entries "${CMAKE_MATCH_2}=${sum}")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()
