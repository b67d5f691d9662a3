# Cross-build for 32-bit ARM (armhf: ARMv7, hard float) with Debian's cross
# compilers, against the sysroot scripts/armhf-sysroot.sh unpacks from
# Debian's armhf packages (VQ_ARMHF_SYSROOT, default build/armhf-sysroot).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT VQ_ARMHF_SYSROOT)
  if(DEFINED ENV{VQ_ARMHF_SYSROOT})
    set(VQ_ARMHF_SYSROOT "$ENV{VQ_ARMHF_SYSROOT}")
  else()
    get_filename_component(VQ_ARMHF_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/armhf-sysroot" ABSOLUTE)
  endif()
endif()
set(VQ_ARMHF_SYSROOT "${VQ_ARMHF_SYSROOT}" CACHE PATH "The armhf sysroot (scripts/armhf-sysroot.sh)")
if(NOT EXISTS "${VQ_ARMHF_SYSROOT}/usr/include")
  message(FATAL_ERROR "No armhf sysroot in ${VQ_ARMHF_SYSROOT}: run scripts/armhf-sysroot.sh first")
endif()
# Passed on to try_compile projects, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQ_ARMHF_SYSROOT)

set(CMAKE_SYSROOT "${VQ_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${VQ_ARMHF_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run under user-mode emulation, with the sysroot as the root of
# the dynamic loader and its libraries.
find_program(VQ_QEMU_ARM qemu-arm-static qemu-arm)
if(VQ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VQ_QEMU_ARM};-L;${VQ_ARMHF_SYSROOT}")
endif()

# GCC notes on every std::map argument that its passing changed in GCC 7.1:
# the whole agent and its libraries are built by this one compiler, so the
# note says nothing here and only buries real warnings.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
