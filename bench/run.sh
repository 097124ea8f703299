#!/usr/bin/env bash
# Builds vem and the benchmarks, makes the test images, and measures vem
# against cat and cp (ratios of wall time, peak memory) and the two floor
# programs against cat, with the large files in each of three page-cache
# states (copied anew in 64 KiB writes, in 4 KiB writes, and dropped from
# the cache and read back: see bench/compare.py), the start-up on a 1 KB file (under LC_ALL=C and in a UTF-8 locale, where cat
# loads locale files and vem does not) and a batch of 2,000 small files, then
# the scan alone with Google Benchmark. vem is the binary the Debian package
# installs; the start-up and the batch are measured again with the static vem
# of the Linux archive. The large files' figures also go to
# $VEM_BENCH_DIR/figures.csv, which bench/chart.py draws as
# $VEM_BENCH_DIR/figures.svg. Convert mode writes its outputs beside the inputs, in
# $VEM_BENCH_DIR, and again on a tmpfs (a folder in /dev/shm, removed after)
# where there is one; VEM_BENCH_OUT_DIR, folders separated by spaces, puts
# them there instead.
#
#   bash bench/run.sh            # 500 MB images in $VEM_BENCH_DIR
#   VEM_BENCH_SIZE=2G bash bench/run.sh
#   bash bench/run.sh startup    # the start-up and the batch only
#   bash bench/run.sh batch [RECIPES_DIR]   # files per second of the batch recipes
#
# Needs: cmake, g++, libbenchmark-dev, python3, GNU time (package time),
# taskset (util-linux), dpkg-deb. Not part of CI: timings on shared machines
# are noisy. Every command is pinned to one CPU, the last this shell may run
# on, or VEM_BENCH_CPU.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${VEM_BENCH_DIR:-${TMPDIR:-/tmp}/vem-bench}
size=${VEM_BENCH_SIZE:-500M}
cpu=${VEM_BENCH_CPU:-$(python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
mkdir -p "$dir"

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_BENCH=ON -DVEM_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${VEM_BENCH_JOBS:-$(nproc)}" >/dev/null

gen=build-bench/bench/make_image

# The binary as the package installs it: stripped, linked as shipped.
rm -rf "$dir/pkg"
(cd build-bench && cpack -G DEB -B "$dir/pkg" >/dev/null)
dpkg-deb -x "$dir"/pkg/vem_*.deb "$dir/pkg/root"
vem=$dir/pkg/root/usr/bin/vem
# The static vem, as the Linux archive holds it.
static=""
if cmake --build build-bench --target linux_archive >/dev/null 2>&1; then
  mkdir -p "$dir/pkg/static"
  tar xzf build-bench/vem-*-linux-*.tar.gz -C "$dir/pkg/static"
  static=$(ls "$dir"/pkg/static/vem-*/bin/vem)
fi

if [ "${1:-}" = batch ]; then
  for v in "$vem" $static; do
    echo "== $v"
    bash bench/recipes.sh "$v" "$gen" "$dir" "${2:-docs/recipes}"
  done
  exit
fi

# A collection: 2,000 files of 10 to 420 KB, of the three kinds.
[ -f "$dir/photo-1K.pcx" ] || "$gen" photo 1K "$dir/photo-1K.pcx"
if [ ! -f "$dir/batch/complete" ]; then
  rm -rf "$dir/batch"
  mkdir -p "$dir/batch"
  kinds=(photo mixed runs)
  for i in $(seq 0 1999); do
    "$gen" "${kinds[i % 3]}" "$((10 + i * 211 % 411))K" "$dir/batch/$i.pcx" >/dev/null
  done
  touch "$dir/batch/complete"
fi
startup() {
  for v in "$vem" $static; do
    echo "== $v"
    python3 bench/compare.py "$v" --startup "$dir/photo-1K.pcx" --batch "$dir/batch" --cpu "$cpu"
  done
}
if [ "${1:-}" = startup ]; then
  startup
  exit
fi
for kind in photo mixed literals high; do
  [ -f "$dir/$kind-$size.pcx" ] || "$gen" "$kind" "$size" "$dir/$kind-$size.pcx"
done
# Long runs are compact: the largest image (32766 x 32766) holds about 65 MB
# of them, so that is the size at which the scan walks all of the data.
[ -f "$dir/runs-60M.pcx" ] || "$gen" runs 60M "$dir/runs-60M.pcx"
[ -f "$dir/photo-50M.pcx" ] || "$gen" photo 50M "$dir/photo-50M.pcx"

# The copies of convert mode: beside the inputs, and on a tmpfs.
if [ -n "${VEM_BENCH_OUT_DIR:-}" ]; then
  read -r -a outs <<<"$VEM_BENCH_OUT_DIR"
  mkdir -p "${outs[@]}"
else
  outs=("$dir")
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] && shm=$(mktemp -d /dev/shm/vem-bench.XXXXXX 2>/dev/null); then
    trap 'rm -rf "$shm"' EXIT
    outs+=("$shm")
  fi
fi
rm -f "$dir/figures.csv.new"
python3 bench/compare.py "$vem" "$dir"/{photo,mixed,literals,high}-"$size".pcx "$dir/runs-60M.pcx" \
  "$dir/photo-50M.pcx" --states w64k w4k readback --floor build-bench/bench/floor \
  --paths build-bench/bench/paths \
  --small "$dir/photo-1K.pcx" --cpu "$cpu" --runs "${VEM_BENCH_RUNS:-15}" \
  --csv "$dir/figures.csv.new" --out-dir "${outs[@]}"
mv "$dir/figures.csv.new" "$dir/figures.csv"
python3 bench/chart.py "$dir/figures.csv" "$dir/figures.svg"
echo "chart: $dir/figures.svg"
startup
taskset -c "$cpu" build-bench/bench/scan_bench --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
