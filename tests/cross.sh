#!/usr/bin/env bash
# Builds vem with its tests for the other platforms and runs the whole suite
# on each, each in its own build folder:
#   1. aarch64 (little-endian, the NEON scan kernel) under qemu-user;
#   2. s390x (big-endian, the portable kernel) under qemu-user;
#   3. the generic POSIX build (-DVEM_GENERIC_POSIX=ON, no Linux-only call),
#      as macOS and the BSDs get it, here.
# A cross stage whose compiler or qemu is missing is reported skipped.
#   bash tests/cross.sh [aarch64 | s390x | generic]   (without one, all three)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
only=${1:-all}

# stage NAME FOLDER CMAKE-ARGUMENTS...: build and run every test, timed.
stage() {
  local name=$1 folder=$2
  shift 2
  echo "== $name"
  local start=$SECONDS
  cmake -S . -B "$folder" -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$folder" -j "$jobs"
  ctest --test-dir "$folder" --output-on-failure --no-tests=error -j "$jobs"
  echo "== $name: $((SECONDS - start)) s"
}

for arch in aarch64 s390x; do
  [ "$only" = all ] || [ "$only" = "$arch" ] || continue
  if ! command -v "$arch-linux-gnu-g++" >/dev/null || ! command -v "qemu-$arch" >/dev/null; then
    echo "== $arch under qemu: SKIPPED (needs $arch-linux-gnu-g++ and qemu-$arch)"
    continue
  fi
  stage "$arch under qemu" "build-$arch" --toolchain "cmake/toolchains/$arch-linux-gnu.cmake"
done
# In the aarch64 stage, FastestKernel.IsTheVectorKernelOfTheTarget checks that
# NEON is the kernel the build uses by default.

if [ "$only" = all ] || [ "$only" = generic ]; then
  stage "generic POSIX" build-generic -DVEM_GENERIC_POSIX=ON
fi
