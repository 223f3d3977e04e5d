# Runs the seed generator with an argument that looks like a flag, in an empty folder: it must
# fail with its usage text and create nothing (no folder named after the flag).
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(flag -h --out -)
  execute_process(COMMAND "${SEEDS}" "${flag}" WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  file(GLOB made "${WORK}/*")
  if(status EQUAL 0 OR NOT err MATCHES "usage: " OR made)
    message(FATAL_ERROR "fuzz_seeds ${flag}: status ${status}, stderr '${err}', made '${made}'")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
