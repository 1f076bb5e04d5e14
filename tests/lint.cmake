# clang-tidy over the door and the layer, and the committed format over
# every source, as tests.
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
file(GLOB_RECURSE lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/door/*.cpp ${PROJECT_SOURCE_DIR}/textio/*.cpp)
file(GLOB_RECURSE format_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/door/*.[ch]pp ${PROJECT_SOURCE_DIR}/door/*.h
  ${PROJECT_SOURCE_DIR}/textio/*.[ch]pp ${PROJECT_SOURCE_DIR}/textio/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.[ch]pp ${PROJECT_SOURCE_DIR}/tests/*.h
  ${PROJECT_SOURCE_DIR}/bench/*.[ch]pp ${PROJECT_SOURCE_DIR}/bench/*.h)
if(CLANG_TIDY)
  add_test(NAME clang_tidy COMMAND ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${lint_sources})
else()
  message(STATUS "clang-tidy not found: the clang_tidy test is left out")
endif()
if(CLANG_FORMAT)
  add_test(NAME clang_format COMMAND ${CLANG_FORMAT} --dry-run -Werror ${format_sources})
else()
  message(STATUS "clang-format not found: the clang_format test is left out")
endif()
