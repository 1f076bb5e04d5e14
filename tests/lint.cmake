# clang-tidy over the door, the layer, the tests with their harness and the
# benchmark, and the committed format over every source, as tests.
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14)
find_program(RUN_CLANG_TIDY NAMES run-clang-tidy run-clang-tidy-14)
find_program(CLANG_FORMAT NAMES clang-format clang-format-14)
file(GLOB_RECURSE format_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/door/*.[ch]pp ${PROJECT_SOURCE_DIR}/door/*.h
  ${PROJECT_SOURCE_DIR}/textio/*.[ch]pp ${PROJECT_SOURCE_DIR}/textio/*.h
  ${PROJECT_SOURCE_DIR}/tests/*.[ch]pp ${PROJECT_SOURCE_DIR}/tests/*.h
  ${PROJECT_SOURCE_DIR}/bench/*.[ch]pp ${PROJECT_SOURCE_DIR}/bench/*.[ch])

if(CLANG_TIDY AND RUN_CLANG_TIDY)
  # Every source of these directories that the compile database holds (the
  # benchmark and the fuzz target only when they are built), checked in
  # parallel; the headers come along through HeaderFilterRegex. Any finding
  # is an error (WarningsAsErrors), and one failing file fails the test.
  string(REGEX REPLACE "([][.*+?^$()|{}\\])" "\\\\\\1" source_pattern "${PROJECT_SOURCE_DIR}")
  add_test(NAME clang_tidy
    COMMAND ${RUN_CLANG_TIDY} -clang-tidy-binary ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} -quiet
      "^${source_pattern}/(door|textio|tests|bench)/")
elseif(CLANG_TIDY)
  # Without the parallel runner: one test per file, so that ctest -j runs
  # them side by side. Only the sources every build with the tests compiles.
  file(GLOB_RECURSE tidy_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/door/*.cpp ${PROJECT_SOURCE_DIR}/textio/*.cpp)
  file(GLOB test_sources CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/tests/door_*_test.cpp ${PROJECT_SOURCE_DIR}/tests/textio_*_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/command_line_parser_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/harness/*.cpp)
  list(APPEND tidy_sources ${test_sources})
  foreach(source IN LISTS tidy_sources)
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${source})
    add_test(NAME clang_tidy:${name} COMMAND ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${source})
  endforeach()
else()
  message(STATUS "clang-tidy not found: the clang_tidy test is left out")
endif()

if(CLANG_FORMAT)
  add_test(NAME clang_format COMMAND ${CLANG_FORMAT} --dry-run -Werror ${format_sources})
else()
  message(STATUS "clang-format not found: the clang_format test is left out")
endif()
