# The Debian package's build (QOVI_DEBIAN): the Debian architecture the door
# is for, and the compiler and linker flags Debian builds its packages with,
# as dpkg-buildflags gives them for that architecture, with every hardening
# Debian knows (bindnow among them: a door has no plugins to load late).
# Only amd64 and arm64 are packaged: the 32-bit ARM door is built for ARMv6,
# and Debian's armhf is ARMv7, so that one stays the zip's.

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" qovi_debian_processor)
if(qovi_debian_processor MATCHES "^(amd64|x86_64)$")
  set(qovi_debian_architecture amd64)
elseif(qovi_debian_processor MATCHES "^(arm64|aarch64)$")
  set(qovi_debian_architecture arm64)
else()
  message(FATAL_ERROR "QOVI_DEBIAN: no Debian package for ${CMAKE_SYSTEM_PROCESSOR} (only amd64 and arm64; "
                      "32-bit ARM keeps the zip archive)")
endif()

find_program(QOVI_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${qovi_debian_architecture}
                          DEB_BUILD_MAINT_OPTIONS=hardening=+all ${QOVI_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE qovi_debian_${kind}
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(qovi_debian_${kind} UNIX_COMMAND "${qovi_debian_${kind}}")
endforeach()
add_compile_options(${qovi_debian_CPPFLAGS} ${qovi_debian_CXXFLAGS})
add_link_options(${qovi_debian_LDFLAGS})
