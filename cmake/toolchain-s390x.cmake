# Cross build for 64-bit big-endian Linux (s390x) with Debian's g++-s390x-linux-gnu; programs run
# under qemu-user. scripts/big-endian.sh drives it.
#
# Programs are linked statically, so they start under qemu-s390x-static (or the kernel's binfmt
# entry for it) without a target root file system. Their build-time paths are host paths, which
# qemu-user shares, so tests find their data files unchanged. Libraries built for the target
# (GoogleTest, libsodium) sit in the prefixes listed in CMAKE_FIND_ROOT_PATH by the caller.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

list(APPEND CMAKE_FIND_ROOT_PATH /usr/s390x-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# --gc-sections drops the parts of the minimal libsodium that nothing calls.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")

find_program(TESSEL_QEMU_S390X NAMES qemu-s390x-static qemu-s390x)
if(TESSEL_QEMU_S390X)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TESSEL_QEMU_S390X}")
endif()
