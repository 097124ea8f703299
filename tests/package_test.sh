#!/usr/bin/env bash
# cpack -G DEB makes a package holding the binary and the man page, with its
# control fields filled in. Exit 77 (skipped) where dpkg-deb is absent.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
if [ -n "${VEM_CROSS_BUILD:-}" ]; then
  # CPack labels a package with this machine's architecture, and
  # dpkg-shlibdeps cannot read the target's libraries.
  echo "cross build for $VEM_CROSS_BUILD: the Debian package is not made here: skipped"
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vem ./usr/share/man/man1/vem.1; do
  grep -q " $path\$" <<<"$contents" || { echo "$path missing from the package:"; echo "$contents"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = vem ] || { echo "wrong package name"; exit 1; }
for field in Version Architecture Maintainer Description; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "empty $field"; exit 1; }
done
echo "$(basename "$deb"):"
echo "$contents"
