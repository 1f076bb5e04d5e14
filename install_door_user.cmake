# The install's first step, before the door goes in: run as root with
# QOVI_DOOR_USER set, the install stops at once when this machine has no
# such user. Found only at the chown, a misspelling would leave the message
# file and the screens made by then root's.
#
# QOVI_DOOR_USER is a user's name or number, looked up as chown looks up
# its USER (a name first); the files go to that user and their login
# group, given to chown as numbers in qovi_door_owner ("UID:GID"): chown
# takes a bare number's "USER:" for no user at all.
#
# Set before it runs: qovi_door_user (QOVI_DOOR_USER) and
# qovi_build_directory (the build being installed).

set(qovi_door_owner "")
if(NOT qovi_door_user STREQUAL "")
  execute_process(COMMAND id -u OUTPUT_VARIABLE installing_user OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(installing_user STREQUAL "0")
    execute_process(COMMAND id -u -- "${qovi_door_user}" RESULT_VARIABLE unknown OUTPUT_VARIABLE door_uid ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND id -g -- "${qovi_door_user}" RESULT_VARIABLE no_group OUTPUT_VARIABLE door_gid ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(unknown OR no_group OR NOT door_uid MATCHES "^[0-9]+$" OR NOT door_gid MATCHES "^[0-9]+$")
      message(FATAL_ERROR "QOVI_DOOR_USER is \"${qovi_door_user}\", a user this machine does not have: "
                          "nothing was installed. Configure again with the host's user "
                          "(cmake -DQOVI_DOOR_USER=USER ${qovi_build_directory}), or with -DQOVI_DOOR_USER= to leave "
                          "the files made root's, and install again.")
    endif()
    set(qovi_door_owner "${door_uid}:${door_gid}")
  endif()
endif()
