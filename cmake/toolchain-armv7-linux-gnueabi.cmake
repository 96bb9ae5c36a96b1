# 32-bit ARM with glibc, as close to Android's armeabi-v7a as Debian allows:
# ARMv7-A, Thumb-2, VFPv3-D16, soft-float calling convention. Tests run
# under qemu-arm.
#
#   cmake -S . -B build-arm -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv7-linux-gnueabi.cmake
#
# Fallback where only the hard-float compiler is at hand (Debian's
# g++-arm-linux-gnueabihf): add -DORLO_ARM_TRIPLE=arm-linux-gnueabihf. That
# build passes floating-point arguments in VFP registers, unlike the device,
# which is harmless for a stage that has none in its interface.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7-a)

set(ORLO_ARM_TRIPLE arm-linux-gnueabi CACHE STRING
    "Debian cross triple: arm-linux-gnueabi, or arm-linux-gnueabihf as the fallback")
# try_compile projects see the triple too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORLO_ARM_TRIPLE)

if(ORLO_ARM_TRIPLE STREQUAL "arm-linux-gnueabihf")
  set(ORLO_ARM_FLOAT_ABI hard)
else()
  set(ORLO_ARM_FLOAT_ABI softfp)
endif()

set(CMAKE_C_COMPILER ${ORLO_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ORLO_ARM_TRIPLE}-g++)

set(ORLO_ARM_FLAGS "-march=armv7-a -mthumb -mfpu=vfpv3-d16 -mfloat-abi=${ORLO_ARM_FLOAT_ABI}")
set(CMAKE_C_FLAGS_INIT "${ORLO_ARM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORLO_ARM_FLAGS}")

set(ORLO_ARM_SYSROOT /usr/${ORLO_ARM_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${ORLO_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets qemu find the target's dynamic loader and C library; the project's
# own libraries are found through the executables' RUNPATH.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${ORLO_ARM_SYSROOT})
