# libsodium for the application gates, through pkg-config: defines PkgConfig::TESSEL_SODIUM, or
# stops the configuration and says what to do. Only sdk/gates includes it, so a configuration
# with -DTESSEL_GATES=OFF never looks for libsodium.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(TESSEL_SODIUM QUIET IMPORTED_TARGET libsodium)
endif()
if(NOT TESSEL_SODIUM_FOUND)
  if(PKG_CONFIG_FOUND)
    set(tessel_sodium_missing "pkg-config finds no libsodium")
    set(tessel_sodium_packages "libsodium-dev")
  else()
    set(tessel_sodium_missing "pkg-config, which finds it, is not installed")
    set(tessel_sodium_packages "libsodium-dev pkg-config")
  endif()
  message(FATAL_ERROR
    "The application gates (TESSEL_GATES=ON) need libsodium, and ${tessel_sodium_missing}. "
    "Either install it (Debian): apt-get install ${tessel_sodium_packages}; "
    "or configure with -DTESSEL_GATES=OFF for the SDK without the gates "
    "(qxpk_lite, qx_fec and qx_sos; the tool, which stands on the gates, is left out too).")
endif()
