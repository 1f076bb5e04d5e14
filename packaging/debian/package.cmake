# The Debian package of a QOVI_DEBIAN build: the target deb makes
# QOVI_DEBIAN_OUTPUT/qovi_VERSION-REVISION_ARCHITECTURE.deb with
# packaging/debian/make-deb, which says what it holds.

set(QOVI_DEBIAN_REVISION "1" CACHE STRING "The Debian revision of the package (the part after the version's dash)")
set(QOVI_DEBIAN_MAINTAINER "qovi developers <qovi@users.noreply.github.com>" CACHE STRING
    "The package's maintainer, as Debian writes one")
set(QOVI_DEBIAN_OUTPUT "${PROJECT_BINARY_DIR}" CACHE PATH "The directory the Debian package goes to")
add_custom_target(deb ALL
  COMMAND ${CMAKE_COMMAND} -E env CMAKE=${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}/packaging/debian/make-deb $<TARGET_FILE:qovi> ${PROJECT_SOURCE_DIR} ${PROJECT_VERSION}
          ${QOVI_DEBIAN_REVISION} ${qovi_debian_architecture} ${CMAKE_STRIP} ${QOVI_DEBIAN_MAINTAINER} ${QOVI_DEBIAN_OUTPUT}
  DEPENDS qovi VERBATIM)
