#!/usr/bin/env bash
# Builds vem with its tests and runs every test:
#   1. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the whole
#      suite, then a short, fixed-length pass of each libFuzzer target;
#   2. the portable scan alone, as on a processor without AVX2;
#   3. the other platforms (tests/cross.sh): aarch64 and s390x under qemu,
#      and the generic POSIX build;
#   4. Windows: vem.exe cross-built with MinGW-w64, the whole suite under
#      wine, the ZIP package, and vem.exe against the Linux vem on the samples
#      (tests/windows.sh);
#   5. the Release build (GCC by default): the whole suite, with the tests
#      that write gigabytes (VEM_LARGE_TESTS), summary last.
# Each stage builds in a folder of its own (build-asan, build-portable,
# build-aarch64, ..., build-windows, build-release); build/ is left to the
# user. Stage 1 is reported skipped where clang++ is missing, the cross
# builds where their compiler or emulator is.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

if command -v clang++ >/dev/null; then
  echo "== sanitizers (clang, address and undefined behaviour)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVEM_FUZZ=ON -DVEM_BUILD_TESTS=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

  echo "== short fuzz pass"
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  for target in fuzz_pass fuzz_kernels; do
    cp -r "fuzz/corpus/$target" "$scratch/$target"
    build-asan/fuzz/$target -runs=100000 -seed=1 -max_len=8192 "$scratch/$target" 2>&1 | tail -n 2
  done
else
  echo "== sanitizers and fuzz pass: SKIPPED (no clang++)"
fi

echo "== portable scan only"
cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DVEM_PORTABLE_ONLY=ON -DVEM_BUILD_TESTS=ON >/dev/null
cmake --build build-portable -j "$jobs"
ctest --test-dir build-portable --output-on-failure --no-tests=error -j "$jobs"

bash tests/cross.sh

echo "== windows (MinGW-w64 cross build, tests under wine)"
bash tests/windows.sh build-portable/vem

echo "== release"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=ON >/dev/null
cmake --build build-release -j "$jobs"
# Here only, the tests that write gigabytes (a few seconds, and as much disk
# for as long): once is enough, in the build that ships.
VEM_LARGE_TESTS=1 ctest --test-dir build-release --output-on-failure --no-tests=error -j "$jobs"
