# Cross build for s390x Linux with Debian's cross compiler
# (g++-s390x-linux-gnu); the tests run under qemu-user:
#
#   cmake -S . -B build-s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
#   cmake --build build-s390x && ctest --test-dir build-s390x
set(VEM_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-linux-cross.cmake)
