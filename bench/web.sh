#!/usr/bin/env bash
# The page's report in headless Chromium against the native vem's, on the
# benchmark's large images (bench/make_image), side by side: see
# docs/web.md. Not part of CI: timings on shared machines are noisy.
#
#   bash bench/web.sh              # 500 MB images in $VEM_BENCH_DIR
#   VEM_BENCH_SIZE=2G VEM_BENCH_RUNS=5 bash bench/web.sh
#
# The page has the portable scan only: a vem built so (VEM_PORTABLE_ONLY)
# is timed too.
#
# Needs what tests/web_test.sh needs (emscripten, node, chromium) and
# cmake, g++.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VEM_BENCH_DIR:-${TMPDIR:-/tmp}/vem-bench}
size=${VEM_BENCH_SIZE:-500M}
runs=${VEM_BENCH_RUNS:-3}
mkdir -p "$dir"
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_BENCH=ON -DVEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
cmake -S . -B build-bench-portable -DCMAKE_BUILD_TYPE=Release -DVEM_PORTABLE_ONLY=ON -DVEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench-portable -j "$(nproc)" >/dev/null
emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release >/dev/null 2>&1
cmake --build build-web -j "$(nproc)" >/dev/null

files=()
for kind in photo mixed; do
  [ -f "$dir/$kind-$size.pcx" ] || build-bench/bench/make_image "$kind" "$size" "$dir/$kind-$size.pcx"
  files+=("$dir/$kind-$size.pcx")
done
# Read once, so that both read from the page cache.
cat "${files[@]}" >/dev/null
node bench/web.js build-web/web/page "$runs" build-bench/vem build-bench-portable/vem "${files[@]}"
