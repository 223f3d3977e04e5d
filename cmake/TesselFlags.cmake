# Compiler flags shared by every target of the project.

add_library(tessel_warnings INTERFACE)
target_compile_options(tessel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<BOOL:${TESSEL_WERROR}>:-Werror>)

# The SDK itself: no exceptions, no RTTI, no heap.
add_library(tessel_sdk_flags INTERFACE)
target_compile_options(tessel_sdk_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
target_link_libraries(tessel_sdk_flags INTERFACE tessel_warnings)

if(TESSEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC's flow analysis under the sanitizers reports false "maybe uninitialized" warnings
  # inside the standard library (std::function, std::regex); the Release build keeps the check.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
endif()

# tessel_sdk_library(name header): a static library from every .cpp in the current folder, and
# the boundary around it.
# - Users of `name` see exactly one header, `header`: it is linked into a folder of its own in the
#   build tree (<build>/sdk/<folder>/include), and that folder is all the library exports. The
#   source folder with the internal headers stays private to the library's own sources.
# - `name_internal` adds the source folder: for the library's own tests, fuzz targets and
#   benchmarks only. It is never installed or exported.
# - `tessel::name` is the same library under the name the installed package gives it.
# - The header's version macros must state the project's version.
function(tessel_sdk_library name header)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  add_library(tessel::${name} ALIAS ${name})
  tessel_check_version_macros(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${header})

  set(public_dir ${CMAKE_CURRENT_BINARY_DIR}/include)
  file(MAKE_DIRECTORY ${public_dir})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public_dir}/${header}
       SYMBOLIC COPY_ON_ERROR)
  if(NOT IS_SYMLINK ${public_dir}/${header})
    # A copy instead of a link (no symbolic links here): copy again when the header changes.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  endif()
  target_include_directories(${name}
    PUBLIC $<BUILD_INTERFACE:${public_dir}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:tessel_sdk_flags>)
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    PUBLIC_HEADER ${CMAKE_CURRENT_SOURCE_DIR}/${header}
    EXPORT_NAME ${name})

  add_library(${name}_internal INTERFACE)
  target_include_directories(${name}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_internal INTERFACE ${name})

  set_property(GLOBAL APPEND PROPERTY TESSEL_SDK_LIBRARIES ${name})
endfunction()

# tessel_check_version_macros(name header): <NAME>_VERSION_MAJOR, _MINOR, _PATCH and _STRING in
# the header must match project(VERSION); a release changes both together.
function(tessel_check_version_macros name header)
  string(TOUPPER ${name} prefix)
  file(READ ${header} text)
  foreach(part MAJOR MINOR PATCH)
    if(NOT text MATCHES "#define ${prefix}_VERSION_${part} ([0-9]+)\n")
      message(FATAL_ERROR "${header} has no ${prefix}_VERSION_${part}")
    endif()
    if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
      message(FATAL_ERROR "${header}: ${prefix}_VERSION_${part} is ${CMAKE_MATCH_1}, "
                          "the project's version is ${PROJECT_VERSION}")
    endif()
  endforeach()
  string(REPLACE "." "\\." version_re "${PROJECT_VERSION}")
  if(NOT text MATCHES "#define ${prefix}_VERSION_STRING \"${version_re}\"\n")
    message(FATAL_ERROR "${header}: ${prefix}_VERSION_STRING must be \"${PROJECT_VERSION}\"")
  endif()
endfunction()
