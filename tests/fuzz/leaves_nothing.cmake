# Runs one fuzz target for a bounded time with a temporary directory of its
# own, named by TMPDIR, and fails when the run fails or leaves anything in
# that directory. The directory lives in the build tree, so the run works
# wherever the tree is (under /tmp too).
#   -DFUZZER=  the target    -DCORPUS= and -DSEEDS=  its directories
#   -DTEMPORARY=  the directory, made anew here and removed at the end
file(REMOVE_RECURSE ${TEMPORARY})
file(MAKE_DIRECTORY ${TEMPORARY})
set(ENV{TMPDIR} ${TEMPORARY})
execute_process(COMMAND ${FUZZER} -max_total_time=20 -max_len=4096 -timeout=10 -print_final_stats=1 ${CORPUS} ${SEEDS}
                RESULT_VARIABLE status)
file(GLOB left RELATIVE ${TEMPORARY} ${TEMPORARY}/* ${TEMPORARY}/.*)
file(REMOVE_RECURSE ${TEMPORARY})
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the fuzz run failed: ${status}")
endif()
if(left)
  message(FATAL_ERROR "the fuzz run left behind: ${left}")
endif()
