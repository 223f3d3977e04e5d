# cmake -DCOMPILER=<c++> -DDIRS=<include folders> -DHEADERS=<every SDK header> -DSEES=<headers>
#       -DWORK=<scratch folder> -P boundary_check.cmake
#
# Passes when, with DIRS as the only search path, exactly the headers in SEES can be included
# among HEADERS. A probe asks __has_include for each header and is only preprocessed; -nostdinc
# keeps an SDK installed on the system out of the answer.
cmake_minimum_required(VERSION 3.25)
foreach(var COMPILER HEADERS WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "boundary_check.cmake needs -D${var}=...")
  endif()
endforeach()
foreach(header ${SEES})
  if(NOT header IN_LIST HEADERS)
    message(FATAL_ERROR "${header} is not an SDK header (${HEADERS})")
  endif()
endforeach()

set(probe "")
foreach(header ${HEADERS})
  if(header IN_LIST SEES)
    string(APPEND probe "#if !__has_include(\"${header}\")\n#error \"${header} is hidden, expected visible\"\n#endif\n")
  else()
    string(APPEND probe "#if __has_include(\"${header}\")\n#error \"${header} is visible, expected hidden\"\n#endif\n")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/probe.cpp "${probe}")

set(flags "")
foreach(dir ${DIRS})
  list(APPEND flags -I${dir})
endforeach()
execute_process(COMMAND ${COMPILER} -E -x c++ -nostdinc ${flags} probe.cpp -o probe.i
                WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "include boundary broken; search path: ${DIRS}\n${err}")
endif()
message(STATUS "visible: ${SEES}")
