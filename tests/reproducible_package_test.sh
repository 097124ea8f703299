#!/usr/bin/env bash
# The package is the same bytes from the same sources, whatever the folder
# it is built in: vem configured, built and packaged twice (cpack -G
# GENERATOR), in two scratch folders of different names and depths, with
# SOURCE_DATE_EPOCH unset, as a user builds it; the two packages must be
# byte for byte the same, and so the programs in them. The packages' time
# stamps come from the commit (or the changelog), not from the day.
#
#   reproducible_package_test.sh SOURCE_DIR GENERATOR [CMAKE_ARGUMENT...]
#
# The cmake arguments are the build's own (its build type, compiler or
# toolchain). Exit 77 (skipped) where the generator's tools are missing.
set -euo pipefail
src=$1 generator=$2
args=("${@:3}")
case $generator in
  DEB) command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; } ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset SOURCE_DATE_EPOCH
jobs=$(nproc 2>/dev/null || echo 2)
jobs=$((jobs < 4 ? jobs : 4))
sums=()
for folder in one "two/a longer name"; do
  build=$scratch/$folder
  cmake -S "$src" -B "$build" "${args[@]}" -DVEM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  (cd "$build" && cpack -G "$generator" -B "$build/package" >/dev/null)
  package=$(find "$build/package" -maxdepth 1 -type f \( -name '*.deb' -o -name '*.zip' \))
  [ -n "$package" ] || { echo "cpack -G $generator made no package in $folder"; exit 1; }
  sums+=("$(sha256sum <"$package" | cut -d' ' -f1)")
  names+=("$package")
done
if [ "${sums[0]}" != "${sums[1]}" ]; then
  echo "two builds of one commit, two packages:"
  printf '  %s  %s\n' "${sums[0]}" "${names[0]#"$scratch/"}" "${sums[1]}" "${names[1]#"$scratch/"}"
  if [ "$generator" = DEB ]; then
    for i in 0 1; do dpkg-deb -c "${names[$i]}" >"$scratch/contents$i"; done
    diff "$scratch/contents0" "$scratch/contents1" || true
  else
    for i in 0 1; do (mkdir "$scratch/unpacked$i" && cd "$scratch/unpacked$i" && cmake -E tar xf "${names[$i]}"); done
    diff -r "$scratch/unpacked0" "$scratch/unpacked1" || true
  fi
  exit 1
fi
echo "$(basename "${names[0]}"): the same bytes from two folders (sha256 ${sums[0]})"
