# tools/install-packages --missing against a dpkg status and apt lists of
# the test's own (DPKG_ADMINDIR for dpkg-query, APT_CONFIG for apt-cache):
# CLANG in a name is the major version of the clang installed, or, with
# none installed, of the clang the release would install, whatever release
# this machine runs. Nothing is installed.
#   -DTOOL=  tools/install-packages
#   -DTEMPORARY=  the directory of the status and lists, made anew here and
#                 removed at the end

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE)

# A package's entry: its name, whether installed, and the clang-N it
# depends on (none when "").
function(entry out name installed depends_on)
  set(text "Package: ${name}\n")
  if(installed)
    string(APPEND text "Status: install ok installed\n")
  endif()
  string(APPEND text "Version: 1:1.0-1\nArchitecture: all\nMaintainer: The test <test@release.invalid>\n")
  if(NOT depends_on STREQUAL "")
    string(APPEND text "Depends: ${depends_on} (>= 1~)\n")
  endif()
  string(APPEND text "Description: the test's ${name}\n\n")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

entry(clang_14 clang TRUE clang-14)
entry(clang_19 clang TRUE clang-19)
entry(runtime_19 libclang-rt-19-dev TRUE "")
entry(release_clang_19 clang FALSE clang-19)
set(both "${clang_19}${runtime_19}")
set(nothing "")

# Whether --missing prints the expected lines for clang and the runtime,
# with a status and the release's lists (the names of variables holding
# their entries).
set(failures "")
function(check what status lists expected)
  file(REMOVE_RECURSE "${TEMPORARY}")
  file(MAKE_DIRECTORY "${TEMPORARY}/dpkg/info" "${TEMPORARY}/lists/partial" "${TEMPORARY}/parts"
       "${TEMPORARY}/preferences")
  file(WRITE "${TEMPORARY}/dpkg/status" "${${status}}")
  file(WRITE "${TEMPORARY}/sources.list" "deb [trusted=yes] http://release.invalid release main\n")
  file(WRITE "${TEMPORARY}/lists/release.invalid_dists_release_main_binary-${architecture}_Packages" "${${lists}}")
  file(WRITE "${TEMPORARY}/apt.conf"
       "Dir::State::Lists \"${TEMPORARY}/lists\";\n"
       "Dir::State::status \"${TEMPORARY}/dpkg/status\";\n"
       "Dir::Etc::SourceList \"${TEMPORARY}/sources.list\";\n"
       "Dir::Etc::SourceParts \"${TEMPORARY}/parts\";\n"
       "Dir::Etc::Preferences \"${TEMPORARY}/preferences.none\";\n"
       "Dir::Etc::PreferencesParts \"${TEMPORARY}/preferences\";\n"
       "Dir::Cache::pkgcache \"\";\nDir::Cache::srcpkgcache \"\";\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DPKG_ADMINDIR=${TEMPORARY}/dpkg APT_CONFIG=${TEMPORARY}/apt.conf
            ${TOOL} --missing clang libclang-rt-CLANG-dev
    RESULT_VARIABLE status_code OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 60)
  if(NOT status_code EQUAL 0 OR NOT output STREQUAL "${expected}")
    set(failures "${failures}\n${what}: status ${status_code}, printed \"${output}\" (${errors}), not \"${expected}\""
        PARENT_SCOPE)
  endif()
endfunction()

check("the release's clang and its runtime installed" both nothing "")
check("clang 19 installed, its runtime missing" clang_19 nothing "libclang-rt-19-dev\n")
check("no clang: the release's, 19" nothing release_clang_19 "clang\nlibclang-rt-19-dev\n")
check("clang 14 installed, the release's now 19: the installed one's" clang_14 release_clang_19
      "libclang-rt-14-dev\n")
file(REMOVE_RECURSE "${TEMPORARY}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "tools/install-packages picked the wrong names:${failures}")
endif()
