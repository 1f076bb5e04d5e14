# CPack's project configuration (CPACK_PROJECT_CONFIG_FILE in install.cmake),
# read once the archive's directory is known: CPack stages the archive's
# files in _CPack_Packages under its package directory, so that becomes the
# build tree, and the archive alone goes where it was asked to go.
set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_PACKAGE_DIRECTORY}")
set(CPACK_PACKAGE_DIRECTORY "${CPACK_QOVI_STAGING_DIRECTORY}")
