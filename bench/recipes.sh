#!/usr/bin/env bash
# Files per second of each batch recipe, run as printed on a tree of small
# files with vem on PATH: the median wall time of a few rounds, every core.
# run.sh calls it for `bash bench/run.sh batch`.
#
#   bench/recipes.sh VEM MAKE_IMAGE DIR [RECIPES_DIR]
#
# The tree, made once in DIR/recipes-tree: 40 folders, each with 100
# generated images of 2 to 40 KB (photo-like, mixed, long runs) and a copy
# of every sample (which vem fails on about half of in report mode, so that
# the recipes' failure paths are timed too). RECIPES_DIR (docs/recipes by
# default) may name another version of the recipes, to compare.
set -euo pipefail
vem=$(realpath "$1")
gen=$(realpath "$2")
dir=$3
recipes=$(realpath "${4:-docs/recipes}")
samples=$(realpath samples)
rounds=${VEM_BENCH_ROUNDS:-5}
tree=$dir/recipes-tree

if [ ! -f "$tree/complete" ]; then
  rm -rf "$tree"
  kinds=(photo mixed runs)
  for d in $(seq -w 0 39); do
    mkdir -p "$tree/folder $d"
    for i in $(seq 0 99); do
      "$gen" "${kinds[i % 3]}" "$((2 + (i * 37 + 10#$d) % 39))K" "$tree/folder $d/image $i.pcx" >/dev/null
    done
    cp "$samples"/*.pcx "$tree/folder $d/"
  done
  touch "$tree/complete"
fi
files=$(find "$tree" -name '*.pcx' | wc -l)

bin=$(mktemp -d)
trap 'rm -rf "$bin"; rm -rf "$tree/out" "$tree/vem.log"' EXIT
ln -s "$vem" "$bin/vem"
export PATH="$bin:$PATH"

echo "recipes of $recipes on $files files ($(du -sm --exclude=out "$tree" | cut -f1) MB) in 40 folders," \
     "$(nproc) cores, median of $rounds rounds:"
for recipe in report normalise parallel-report; do
  if [ "$recipe" = parallel-report ] && ! command -v parallel >/dev/null; then
    echo "  $recipe.sh: SKIPPED (GNU parallel is not installed)"
    continue
  fi
  times=()
  for _ in $(seq "$rounds"); do
    rm -rf "$tree/out" "$tree/vem.log"
    start=$EPOCHREALTIME
    (cd "$tree" && sh "$recipes/$recipe.sh" >/dev/null) || true
    times+=("$(awk "BEGIN { print $EPOCHREALTIME - $start }")")
  done
  median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n "$(((rounds + 1) / 2))p")
  printf '  %-20s %6.2f s  %7.0f files/s\n' "$recipe.sh" "$median" "$(awk "BEGIN { print $files / $median }")"
done
