# Cross build for aarch64 Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu); the tests run under qemu-user:
#
#   cmake -S . -B build-aarch64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
#   cmake --build build-aarch64 && ctest --test-dir build-aarch64
set(VEM_CROSS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
