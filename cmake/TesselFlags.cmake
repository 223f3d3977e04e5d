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

# tessel_sdk_library(name dir): a static library from every .cpp in dir, exporting dir.
function(tessel_sdk_library name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_link_libraries(${name} PRIVATE tessel_sdk_flags)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
