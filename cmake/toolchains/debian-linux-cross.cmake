# What a cross build for Linux on VEM_CROSS_ARCH with Debian's cross compiler
# (g++-ARCH-linux-gnu) needs; the toolchain file of each target sets the
# processor and includes this.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEM_CROSS_ARCH})
set(CMAKE_C_COMPILER ${VEM_CROSS_ARCH}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${VEM_CROSS_ARCH}-linux-gnu-g++)

# Libraries and headers of the target only; programs of this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VEM_CROSS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-user runs the target's programs, its C library taken from the cross
# toolchain's folder.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${VEM_CROSS_ARCH};-L;/usr/${VEM_CROSS_ARCH}-linux-gnu)
