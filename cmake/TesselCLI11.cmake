# CLI11 (Debian's libcli11-dev, header-only) reads the command lines of the two tools; the SDK
# never uses it. tessel_cli11 is the target the tools link.
#
# A cross build finds packages only under its target root, where no copy of this header-only
# library sits: there the host's headers are used, through a folder of the build tree that holds
# CLI/ alone, so that no other host header can shadow the target's.
if(TARGET tessel_cli11)
  return()
endif()
add_library(tessel_cli11 INTERFACE)
find_package(CLI11 2.1 CONFIG QUIET)
if(CLI11_FOUND AND NOT CMAKE_CROSSCOMPILING)
  target_link_libraries(tessel_cli11 INTERFACE CLI11::CLI11)
  return()
endif()
find_path(TESSEL_CLI11_INCLUDE CLI/CLI.hpp NO_CMAKE_FIND_ROOT_PATH)
if(NOT TESSEL_CLI11_INCLUDE)
  message(FATAL_ERROR "CLI11 not found: install libcli11-dev (./tessel and ./check install it)")
endif()
set(dir ${CMAKE_BINARY_DIR}/cli11/include)
file(MAKE_DIRECTORY ${dir})
file(CREATE_LINK ${TESSEL_CLI11_INCLUDE}/CLI ${dir}/CLI SYMBOLIC)
target_include_directories(tessel_cli11 SYSTEM INTERFACE ${dir})
