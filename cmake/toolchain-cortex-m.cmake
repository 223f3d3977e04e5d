# Bare-metal Cortex-M with Debian's gcc-arm-none-eabi and newlib. scripts/cortex-m.sh drives it.
# TESSEL_CORTEX_CPU picks the core: cortex-m4 by default, cortex-m3, or cortex-m0 (ARMv6-M, where
# newlib's v6-m libraries are chosen by the same flags).
#
# Soft-float ABI on purpose: the SDK has no floating point, and with soft float any that crept in
# would show as __aeabi_f*/__aeabi_d* calls, which the firmware link check refuses.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_AR arm-none-eabi-ar)
set(CMAKE_RANLIB arm-none-eabi-ranlib)
set(CMAKE_SIZE arm-none-eabi-size)
# A test program cannot link without a linker script; probe by building a library instead.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

if(NOT TESSEL_CORTEX_CPU)
  if(DEFINED ENV{TESSEL_CORTEX_CPU})
    set(TESSEL_CORTEX_CPU "$ENV{TESSEL_CORTEX_CPU}")
  else()
    set(TESSEL_CORTEX_CPU cortex-m4)
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSEL_CORTEX_CPU)

set(_tessel_arch "-mcpu=${TESSEL_CORTEX_CPU} -mthumb -mfloat-abi=soft")
# Size first, every function and object in its own section so the link keeps only what is used.
set(_tessel_common "${_tessel_arch} -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${_tessel_common}")
set(CMAKE_CXX_FLAGS_INIT
    "${_tessel_common} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${_tessel_arch}")
set(CMAKE_C_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_tessel_arch} --specs=nano.specs -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
