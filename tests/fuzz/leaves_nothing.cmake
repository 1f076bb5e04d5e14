# Runs one fuzz target for a bounded time with a temporary directory of its
# own, and fails when the run fails or leaves anything in that directory.
# With bubblewrap the directory is the run's /tmp, so a target that ignores
# TMPDIR is caught too; without it, TMPDIR names the directory.
#   -DFUZZER=  the target    -DCORPUS= and -DSEEDS=  its directories
#   -DTEMPORARY=  the directory, made anew here and removed at the end
#   -DBWRAP=  bubblewrap, or empty
file(REMOVE_RECURSE ${TEMPORARY})
file(MAKE_DIRECTORY ${TEMPORARY})
set(run ${FUZZER} -max_total_time=20 -max_len=4096 -timeout=10 -print_final_stats=1 ${CORPUS} ${SEEDS})
if(BWRAP)
  set(run ${BWRAP} --dev-bind / / --bind ${TEMPORARY} /tmp -- ${run})
else()
  set(ENV{TMPDIR} ${TEMPORARY})
endif()
execute_process(COMMAND ${run} RESULT_VARIABLE status)
file(GLOB left RELATIVE ${TEMPORARY} ${TEMPORARY}/* ${TEMPORARY}/.*)
file(REMOVE_RECURSE ${TEMPORARY})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fuzz run failed: ${status}")
endif()
if(left)
  message(FATAL_ERROR "the fuzz run left behind: ${left}")
endif()
