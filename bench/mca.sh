#!/usr/bin/env bash
# Predicted speed of the scan kernels on 64-bit ARM, without ARM hardware.
# Cross-compiles pcx/scan_kernels.cc, takes one pass through each of the
# NEON kernel's loops, the block loop (eight chunks of 64 bytes) and the
# literal loop (a block without a byte of 0xC0 or above), and through the
# portable kernel's chunk loop, and has llvm-mca simulate each on a
# processor model: cycles per 64 bytes.
#
# The figures are given for a number of run bytes per 64: 0 (no byte of 0xC0
# or above at all), and 8, 15 and 30, about what the mixed, photo-like and
# long-run data of bench/image_gen.cc hold (7.5, 14.9, 30.4). On the first
# the NEON kernel runs its literal loop, on the others its block loop, which
# does the same work whatever the bytes are. The portable kernel runs its
# inner loop once for each run byte.
#
#   bash bench/mca.sh                                 # -O2
#   VEM_MCA_FLAGS="-O3 -DNDEBUG" bash bench/mca.sh    # as the Release build
#   LLVM_MCA=llvm-mca-16 bash bench/mca.sh            # another llvm-mca
#
# Needs g++-aarch64-linux-gnu, llvm-14 (llvm-mca-14) and python3. These are
# predictions of a model: llvm-mca 14 has no scheduling model of its own for
# the Neoverse cores and uses its Cortex-A57 one for both (3 instructions a
# cycle, two vector pipes), so both rows come out the same.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${CXX_AARCH64:-aarch64-linux-gnu-g++}
mca=${LLVM_MCA:-llvm-mca-14}
flags=${VEM_MCA_FLAGS:--O2}
cpus=${VEM_MCA_CPUS:-neoverse-n1 neoverse-v1}
runs=${VEM_MCA_RUNS:-0 8 15 30}
iterations=400
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# shellcheck disable=SC2086  # flags are words
"$cxx" -std=c++20 $flags -I. -S pcx/scan_kernels.cc -o "$work/neon.s"
# shellcheck disable=SC2086
"$cxx" -std=c++20 $flags -DVEM_PORTABLE_ONLY -I. -S pcx/scan_kernels.cc -o "$work/portable.s"

trace=bench/mca_trace.py
# The NEON block loop: the loop that holds all eight vld4q_u8 loads.
python3 "$trace" --contains '^ld4' --min 8 <"$work/neon.s" >"$work/neon-loop.s"
[ "$(grep -c '^ld4' "$work/neon-loop.s")" -eq 8 ] || { echo "the NEON loop has not 8 chunks"; exit 1; }
# The NEON literal loop: the one that holds eight 64-byte vld1q_u8_x4 loads,
# and one vmaxvq_u8 of their maximum.
python3 "$trace" --contains '^ld1' --min 8 <"$work/neon.s" >"$work/neon-literals.s"
if [ "$(grep -c '^ld1' "$work/neon-literals.s")" -ne 8 ] || [ "$(grep -c '^umaxv' "$work/neon-literals.s")" -ne 1 ]; then
  echo "the NEON literal loop is not one block's maximum"
  exit 1
fi
# The portable chunk loop: the one around the run byte loop (rbit, for the
# index of the lowest bit); the mask loop over eight words runs 8 times
# where it is a loop (at -O2).
for r in $runs; do
  python3 "$trace" --contains '^rbit' --repeat "^rbit=$r" --repeat 'lsl #?3\]=8' \
    <"$work/portable.s" >"$work/portable-$r.s"
done

# Cycles for one pass, over the chunks it covers.
cycles() {  # cpu file chunks
  "$mca" -mtriple=aarch64 -mcpu="$1" -iterations=$iterations "$2" |
    awk -v n=$iterations -v c="$3" '/^Total Cycles:/ { printf "%.1f", $3 / n / c }'
}

echo "cycles per 64 bytes predicted by $mca ($cxx $flags): NEON, portable (how many times NEON's speed)"
line=$(printf '%-13s' "run bytes/64")
for r in $runs; do line+=$(printf ' %20s' "$r"); done
echo "$line"
for cpu in $cpus; do
  block=$(cycles "$cpu" "$work/neon-loop.s" 8)
  literals=$(cycles "$cpu" "$work/neon-literals.s" 8)
  line=$(printf '%-13s' "$cpu")
  for r in $runs; do
    if [ "$r" -eq 0 ]; then neon=$literals; else neon=$block; fi
    p=$(cycles "$cpu" "$work/portable-$r.s" 1)
    line+=$(printf '  %5s %6s (%sx)' "$neon" "$p" "$(awk -v a="$p" -v b="$neon" 'BEGIN { printf "%.1f", a / b }')")
  done
  echo "$line"
done
