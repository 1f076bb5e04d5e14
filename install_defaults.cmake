# The install's last step (install.cmake's defaults component): the message
# file and the two screens in the door directory, as `qovi init` makes them.
#
#   - The message file is created empty when the directory holds none under
#     any spelling (QOVI. and three 0xB0 bytes, as a DOS disk gives it, or
#     three U+2591 light shades in UTF-8, in any case of the letters), mode
#     0666 less the umask plus read and write for its owner; a stored one is
#     never touched, nor is a second one put beside it.
#   - Each screen is created where it is missing (mode 0644 less the umask),
#     put in the place of one that is byte for byte a default an earlier
#     release shipped (shipped.sha256), by a new copy renamed over its name
#     in the door directory, and left alone otherwise: a screen the sysop
#     restyled is theirs, and so is a symbolic link (never followed: the
#     file it leads to is not the door directory's) and a screen that is
#     not a regular file (a FIFO, a device), which is never read.
#   - Made by root, the files go to the host's user: the door directory's
#     owner and group, unless that is root (the install made the directory)
#     or DESTDIR is set; then QOVI_DOOR_USER and that user's login group;
#     without it they stay root's, and the last line says what to run.
#   - With QOVI_DOOR_USER, an empty message file and a screen that is this
#     release's default, found there and root's, go to the host's user too:
#     what an install that stopped half way left root's is mended by the
#     next one.
#
# Set before it runs: qovi_source_directory, qovi_screens_directory (the
# directory of default screens), qovi_door_user (QOVI_DOOR_USER) and, run
# as root with QOVI_DOOR_USER set, qovi_door_owner (install_door_user.cmake).

include("${qovi_source_directory}/screens/defaults.cmake")

# A relative prefix counts from the directory the install runs in, as for
# the files installed before; the destination root comes in front. The
# files are made in door_directory, and are for installed_directory, where
# the door runs once a DESTDIR staging is in place.
get_filename_component(installed_directory "${CMAKE_INSTALL_PREFIX}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(door_directory "$ENV{DESTDIR}${installed_directory}")
file(MAKE_DIRECTORY "${door_directory}")

# Runs a command that must succeed; its output into out, when named.
function(run_or_fail out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output ERROR_VARIABLE problem
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command}: ${problem}")
  endif()
  if(out)
    set(${out} "${output}" PARENT_SCOPE)
  endif()
endfunction()

# Who the files made here go to: "" (whoever installs), or an owner for
# chown ("1000:1000", "user:").
set(owner "")
set(left_to_root FALSE)
run_or_fail(installing_user id -u)
if(installing_user STREQUAL "0")
  if("$ENV{DESTDIR}" STREQUAL "")
    run_or_fail(directory_owner stat -c %u:%g "${door_directory}")
    if(NOT directory_owner MATCHES "^0:")
      set(owner "${directory_owner}")
    endif()
  endif()
  if(owner STREQUAL "" AND NOT qovi_door_user STREQUAL "")
    set(owner "${qovi_door_owner}")
  endif()
  if(owner STREQUAL "")
    set(left_to_root TRUE)
  endif()
endif()

# The umask's three digits of permission bits, as numbers.
run_or_fail(umask sh -c umask)
string(REGEX MATCH "([0-7])([0-7])([0-7])$" umask "${umask}")
set(umask_digits ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})

# An octal mode ("644") less the umask, plus the bits of always ("600"),
# as chmod takes it.
function(mode_less_umask mode always out)
  set(result "")
  foreach(place RANGE 0 2)
    string(SUBSTRING "${mode}" ${place} 1 wanted)
    string(SUBSTRING "${always}" ${place} 1 kept)
    list(GET umask_digits ${place} masked)
    math(EXPR digit "((${wanted} & ~${masked}) | ${kept}) & 7")
    string(APPEND result "${digit}")
  endforeach()
  set(${out} "0${result}" PARENT_SCOPE)
endfunction()

set(made "")

# A file made here: its mode, and the owner it goes to.
function(settle file mode always)
  mode_less_umask(${mode} ${always} settled)
  run_or_fail("" chmod ${settled} "${file}")
  if(NOT owner STREQUAL "")
    run_or_fail("" chown "${owner}" "${file}")
  endif()
endfunction()

# The door directory as the start of a file(GLOB) pattern that matches it
# alone, whatever its path holds: each of the characters a pattern takes
# for its own ([, * and ?) in brackets of its own; every other character,
# a backslash or ] included, matches itself.
string(REGEX REPLACE "([[*?])" "[\\1]" door_directory_pattern "${door_directory}")

# The name of the entry in the door directory that matches one of names in
# any case of the letters, into out ("" when there is none).
function(find_entry out)
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${door_directory}" "${door_directory_pattern}/*")
  set(found "")
  foreach(entry IN LISTS entries)
    string(TOLOWER "${entry}" entry_lower)
    foreach(name IN LISTS ARGN)
      string(TOLOWER "${name}" name_lower)
      if(entry_lower STREQUAL name_lower)
        set(found "${entry}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Whether path, a link not followed, is a regular file, into out (FALSE
# when there is nothing there). The type is the mode's, not stat's words,
# which follow the locale.
function(is_regular_file path out)
  execute_process(COMMAND stat -c %f "${path}" RESULT_VARIABLE failed OUTPUT_VARIABLE raw_mode ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(regular FALSE)
  if(NOT failed AND raw_mode MATCHES "^[0-9a-f]+$")
    math(EXPR type "0x${raw_mode} & 0xF000")
    # 0x8000: S_IFREG
    if(type EQUAL 32768)
      set(regular TRUE)
    endif()
  endif()
  set(${out} ${regular} PARENT_SCOPE)
endfunction()

# A file of the door's own found root's (a link never counts), given to the
# host's user when QOVI_DOOR_USER names them: what an install that stopped
# half way left behind. what says which file it is.
function(mend_owner path shown what)
  if(qovi_door_user STREQUAL "" OR NOT installing_user STREQUAL "0" OR owner STREQUAL "" OR IS_SYMLINK "${path}")
    return()
  endif()
  is_regular_file("${path}" regular)
  if(NOT regular)
    return()
  endif()
  run_or_fail(file_owner stat -c %u "${path}")
  if(file_owner STREQUAL "0")
    message(STATUS "Giving to the host's user (${owner}): ${shown} (${what}, found root's)")
    run_or_fail("" chown "${owner}" "${path}")
  endif()
endfunction()

# The message file.
string(ASCII 176 shade_byte)
string(ASCII 226 150 145 shade_utf8)
set(raw_name "QOVI.${shade_byte}${shade_byte}${shade_byte}")
find_entry(stored "${raw_name}" "QOVI.${shade_utf8}${shade_utf8}${shade_utf8}")
if(stored STREQUAL "")
  message(STATUS "Installing: ${door_directory}/QOVI.${shade_utf8}${shade_utf8}${shade_utf8} (the message file, empty)")
  file(TOUCH "${door_directory}/${raw_name}")
  settle("${door_directory}/${raw_name}" 666 600)
  list(APPEND made "QOVI.*")
else()
  # Named as the door's own lines name it: each 0xB0 as the light shade
  # it is in code page 437.
  string(REPLACE "${shade_byte}" "${shade_utf8}" shown "${stored}")
  message(STATUS "Keeping the stored message: ${door_directory}/${shown}")
  # Only a regular file is measured: a link (to nothing, say) or a
  # directory there is the sysop's.
  is_regular_file("${door_directory}/${stored}" regular)
  if(regular)
    file(SIZE "${door_directory}/${stored}" stored_size)
    if(stored_size EQUAL 0)
      mend_owner("${door_directory}/${stored}" "${door_directory}/${shown}" "the message file, empty")
    endif()
  endif()
endif()

# The screens.
qovi_shipped_screens("${qovi_screens_directory}" shipped)
foreach(name IN LISTS qovi_default_screens)
  set(default "${qovi_screens_directory}/${name}")
  find_entry(there "${name}")
  set(screen "${door_directory}/${there}")
  if(there STREQUAL "")
    set(screen "${door_directory}/${name}")
    message(STATUS "Installing: ${screen} (the default screen)")
    file(COPY_FILE "${default}" "${screen}")
    settle("${screen}" 644 000)
    list(APPEND made "${name}")
    continue()
  endif()
  # A link is the sysop's wherever it leads, and never followed: the file
  # at its far end is not the door directory's.
  if(IS_SYMLINK "${screen}")
    message(STATUS "Keeping the sysop's screen: ${screen} (a symbolic link, not followed)")
    continue()
  endif()
  # Only a regular file is read: anything else there (a FIFO a program
  # feeds, a device, a directory) is the sysop's, and reading it could wait
  # for ever.
  set(sum "")
  is_regular_file("${screen}" regular)
  if(regular)
    file(SHA256 "${screen}" sum)
  endif()
  file(SHA256 "${default}" current)
  list(FIND shipped "${name}=${sum}" shipped_as)
  if(sum STREQUAL current)
    message(STATUS "Up-to-date: ${screen} (the default screen)")
    mend_owner("${screen}" "${screen}" "the default screen")
  elseif(NOT sum STREQUAL "" AND shipped_as GREATER -1)
    # A new copy with the old one's mode and owner, renamed over its name in
    # the door directory; whatever lay at the copy's name before (a link
    # included) goes first, so that the copy is a file of its own.
    message(STATUS "Installing: ${screen} (this release's default in place of an earlier one)")
    set(copy "${door_directory}/.qovi-new-${name}")
    run_or_fail(old_mode stat -c %a "${screen}")
    run_or_fail(old_owner stat -c %u:%g "${screen}")
    file(REMOVE "${copy}")
    file(COPY_FILE "${default}" "${copy}")
    run_or_fail("" chmod "${old_mode}" "${copy}")
    if(installing_user STREQUAL "0")
      run_or_fail("" chown "${old_owner}" "${copy}")
    endif()
    file(RENAME "${copy}" "${screen}")
    mend_owner("${screen}" "${screen}" "the default screen")
  else()
    message(STATUS "Keeping the sysop's screen: ${screen}")
  endif()
endforeach()

if(left_to_root AND NOT made STREQUAL "")
  # Quoted for the shell; the message file's name cannot be typed, its
  # pattern can.
  string(REPLACE "'" "'\\''" quoted "${installed_directory}")
  list(JOIN made " " names)
  message(STATUS "The files made here are root's, and the door's user cannot save into them: "
                 "run  cd '${quoted}' && chown USER: ${names}  with the host's user as USER "
                 "(or set QOVI_DOOR_USER when configuring)")
endif()
