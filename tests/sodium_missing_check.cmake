# cmake -DWORK=<dir> -P sodium_missing_check.cmake: configures the gates' libsodium lookup with a
# pkg-config that searches only an empty folder, and checks that the configuration stops and
# tells both ways on: the Debian package to install, and the build without the gates.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty-pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${WORK}/empty-pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/sodium_lookup -B ${WORK}/build
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
# CMake wraps long messages: compare with the line breaks and indents as single spaces.
string(REGEX REPLACE "[ \n]+" " " flat "${out}")
if(result EQUAL 0)
  message(FATAL_ERROR "The configuration went on without libsodium:\n${out}")
endif()
foreach(hint "apt-get install libsodium-dev" "-DTESSEL_GATES=OFF")
  string(FIND "${flat}" "${hint}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "The message does not say \"${hint}\":\n${out}")
  endif()
endforeach()
