# The install's first step, before the door goes in: run as root with
# QOVI_DOOR_USER set, the install stops at once when this machine has no
# such user. Found only at the chown, a misspelling would leave the message
# file and the screens made by then root's, and a corrected install would
# keep them as files that are there already.
#
# Set before it runs: qovi_door_user (QOVI_DOOR_USER) and
# qovi_build_directory (the build being installed).

if(NOT qovi_door_user STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE installing_user OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(installing_user STREQUAL "0")
    # chown's USER: takes a name or a number, and that user's login group.
    execute_process(COMMAND id -u -- "${qovi_door_user}" RESULT_VARIABLE unknown OUTPUT_QUIET ERROR_QUIET)
    if(unknown)
      message(FATAL_ERROR "QOVI_DOOR_USER is \"${qovi_door_user}\", a user this machine does not have: "
                          "nothing was installed. Configure again with the host's user "
                          "(cmake -DQOVI_DOOR_USER=USER ${qovi_build_directory}), or with -DQOVI_DOOR_USER= to leave "
                          "the files made root's, and install again.")
    endif()
  endif()
endif()
