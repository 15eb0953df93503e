# SPDX-License-Identifier: MIT
# Cross-compiling for another Linux architecture with Debian's cross
# compiler, g++-ARCH-linux-gnu; tests run under qemu-user with the target's
# libraries from its sysroot. Usage:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/cross-linux-gnu.cmake -DFRONTCODE_TARGET_ARCH=aarch64 ...
if(NOT FRONTCODE_TARGET_ARCH)
  message(FATAL_ERROR "set FRONTCODE_TARGET_ARCH, e.g. aarch64 or s390x")
endif()
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FRONTCODE_TARGET_ARCH)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${FRONTCODE_TARGET_ARCH})
set(CMAKE_C_COMPILER ${FRONTCODE_TARGET_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${FRONTCODE_TARGET_ARCH}-linux-gnu-g++)
set(sysroot /usr/${FRONTCODE_TARGET_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH ${sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config finds the target's own packages only (libzstd-dev:ARCH, say).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${FRONTCODE_TARGET_ARCH}-linux-gnu/pkgconfig)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${FRONTCODE_TARGET_ARCH} -L ${sysroot})
