#!/usr/bin/env bash
# Builds vem and the benchmarks, makes the test images, and measures vem
# against cat and cp (ratios of wall time, peak memory, linearity), then the
# scan alone with Google Benchmark.
#
#   bash bench/run.sh            # 500 MB images in $VEM_BENCH_DIR
#   VEM_BENCH_SIZE=2G bash bench/run.sh
#
# Needs: cmake, g++, libbenchmark-dev, python3, GNU time (package time),
# taskset (util-linux). Not part of CI: timings on shared machines are noisy.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VEM_BENCH_DIR:-${TMPDIR:-/tmp}/vem-bench}
size=${VEM_BENCH_SIZE:-500M}
cpu=${VEM_BENCH_CPU:-$(($(nproc) - 1))}
mkdir -p "$dir"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_BENCH=ON -DVEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null

gen=build-bench/bench/make_image
for kind in photo mixed; do
  [ -f "$dir/$kind-$size.pcx" ] || "$gen" "$kind" "$size" "$dir/$kind-$size.pcx"
done
# Long runs are compact: the largest image (32766 x 32766) holds about 65 MB
# of them, so that is the size at which the scan walks all of the data.
[ -f "$dir/runs-60M.pcx" ] || "$gen" runs 60M "$dir/runs-60M.pcx"
[ -f "$dir/photo-50M.pcx" ] || "$gen" photo 50M "$dir/photo-50M.pcx"
[ -f "$dir/photo-1K.pcx" ] || "$gen" photo 1K "$dir/photo-1K.pcx"

python3 bench/compare.py build-bench/vem "$dir"/{photo,mixed}-"$size".pcx "$dir/runs-60M.pcx" \
  --small "$dir/photo-1K.pcx" --linear "$dir/photo-50M.pcx" "$dir/photo-$size.pcx" \
  --cpu "$cpu" --runs "${VEM_BENCH_RUNS:-15}"
taskset -c "$cpu" build-bench/bench/scan_bench
