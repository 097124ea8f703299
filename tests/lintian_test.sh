#!/usr/bin/env bash
# lintian accepts the Debian package: no error (E:) and no warning (W:) line,
# the information and pedantic levels shown for the record. Exit 77
# (skipped) where lintian or dpkg-deb is absent.
set -euo pipefail
build=$1
if [ -n "${VEM_CROSS_BUILD:-}" ]; then
  echo "cross build for $VEM_CROSS_BUILD: the Debian package is not made here: skipped"
  exit 77
fi
for tool in lintian dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$tool not found: skipped"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# lintian leaves files of its own in TMPDIR (mldbm-elf-*): one of the test's,
# removed with it.
mkdir "$out/tmp"
export TMPDIR=$out/tmp
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
status=0
report=$(lintian --fail-on error,warning --pedantic --display-info --show-overrides "$deb" \
         2>"$out/stderr") || status=$?
echo "lintian $(basename "$deb"):"
echo "${report:-(nothing)}"
# 2: tags at the error or warning level; 1: lintian itself failed.
if [ "$status" -ne 0 ] && [ "$status" -ne 2 ]; then
  echo "lintian failed with status $status:"
  cat "$out/stderr"
  exit 1
fi
if [ "$status" -eq 2 ] || grep -q '^[EW]: ' <<<"$report"; then
  echo "lintian reports errors or warnings"
  exit 1
fi
