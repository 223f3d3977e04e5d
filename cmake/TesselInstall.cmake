# Install rules: the SDK's static libraries and their public headers (never an internal one),
# the tool, a CMake package (find_package(CorvaneTessel CONFIG) with the targets tessel::<library>)
# and a pkg-config file per library. Every installed file is relocatable: `cmake --install` with
# any --prefix gives a working tree.
include(CMakePackageConfigHelpers)

get_property(tessel_libs GLOBAL PROPERTY TESSEL_SDK_LIBRARIES)
set(tessel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/CorvaneTessel)

install(TARGETS ${tessel_libs} EXPORT CorvaneTesselTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET tessel_cli)
  install(TARGETS tessel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET tessel_link)
  install(TARGETS tessel_link RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(EXPORT CorvaneTesselTargets NAMESPACE tessel:: DESTINATION ${tessel_cmake_dir})

# What the gates link besides the SDK, found the way the build found it. A package built without
# the gates has none of it.
set(tessel_config_dependencies "")
if(TESSEL_GATES)
  set(tessel_config_dependencies [=[
# The gates link libsodium, found through pkg-config as when the package was built.
include(CMakeFindDependencyMacro)
find_dependency(PkgConfig)
if(NOT TARGET PkgConfig::TESSEL_SODIUM)
  pkg_check_modules(TESSEL_SODIUM QUIET IMPORTED_TARGET libsodium)
endif()
if(NOT TARGET PkgConfig::TESSEL_SODIUM)
  set(CorvaneTessel_FOUND FALSE)
  set(CorvaneTessel_NOT_FOUND_MESSAGE
      "tessel::cvn_gates needs libsodium, found through pkg-config (Debian: libsodium-dev)")
  return()
endif()
]=])
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CorvaneTesselConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/CorvaneTesselConfig.cmake
  INSTALL_DESTINATION ${tessel_cmake_dir} NO_SET_AND_CHECK_MACRO)
# Before 1.0 a minor release may change the interface; from 1.0 on only a major one.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(tessel_compat SameMinorVersion)
else()
  set(tessel_compat SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/CorvaneTesselConfigVersion.cmake
  COMPATIBILITY ${tessel_compat})
install(FILES ${PROJECT_BINARY_DIR}/package/CorvaneTesselConfig.cmake
              ${PROJECT_BINARY_DIR}/package/CorvaneTesselConfigVersion.cmake
        DESTINATION ${tessel_cmake_dir})

# pkg-config: paths relative to the .pc file's own folder, unless the install folders are absolute.
# The libraries are static only, so what each one needs is in Requires, not Requires.private:
# `pkg-config --libs cvn_gates` alone gives a complete link line.
set(tessel_pc_description_qxpk_lite "Compression engine and guards for short line-oriented telemetry")
set(tessel_pc_description_qx_fec "GF(256) erasure code with SipHash-tagged pieces")
set(tessel_pc_description_qx_link "Link frames: compact frames with group repair, frame files, repair planner")
set(tessel_pc_description_qx_sos "SipHash-2-4 and sealed beacon messages")
set(tessel_pc_description_cvn_gates "Application gates: acoustic packetizer, FuelEU, DORA, GDPR")
set(tessel_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(pc_libdir ${CMAKE_INSTALL_FULL_LIBDIR})
  set(pc_includedir ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH pc_up /${tessel_pc_dir} /)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(pc_libdir "\${pcfiledir}/${pc_up}/${CMAKE_INSTALL_LIBDIR}")
  set(pc_includedir "\${pcfiledir}/${pc_up}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
foreach(name ${tessel_libs})
  set(pc_name ${name})
  set(pc_description "${tessel_pc_description_${name}}")
  set(pc_requires "")
  get_target_property(deps ${name} LINK_LIBRARIES)
  foreach(dep ${deps})
    if(dep IN_LIST tessel_libs)
      list(APPEND pc_requires ${dep})
    elseif(dep STREQUAL "PkgConfig::TESSEL_SODIUM")
      list(APPEND pc_requires libsodium)
    endif()
  endforeach()
  list(JOIN pc_requires " " pc_requires)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tessel.pc.in ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc DESTINATION ${tessel_pc_dir})
endforeach()
