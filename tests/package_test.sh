#!/usr/bin/env bash
# cpack -G DEB makes a package holding the binary, the gzipped man page, the
# changelog, the copyright file, the README with the docs pages, the samples
# the manual's examples run on and lintian's overrides, with its control fields filled in and a
# Depends that names the package of every shared library vem is linked to.
# Exit 77 (skipped) where dpkg-deb is absent.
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
for path in ./usr/bin/vem ./usr/share/man/man1/vem.1.gz ./usr/share/doc/vem/copyright \
            ./usr/share/doc/vem/changelog.gz ./usr/share/doc/vem/README.md \
            ./usr/share/doc/vem/docs/report.md ./usr/share/doc/vem/examples/bands-8bit.pcx \
            ./usr/share/doc/vem/examples/offset-window-netpbm.pcx ./usr/share/lintian/overrides/vem; do
  grep -q " $path\$" <<<"$contents" || { echo "$path missing from the package:"; echo "$contents"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = vem ] || { echo "wrong package name"; exit 1; }
for field in Version Architecture Maintainer Description Depends; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "empty $field"; exit 1; }
done

dpkg-deb -x "$deb" "$out/root"
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed -e 's/ ([^)]*)//g' -e 's/, */\n/g' <<<"$depends")
needed=$(objdump -p "$out/root/usr/bin/vem" | awk '$1 == "NEEDED" { print $2 }')
declare -A package=([libc.so.6]=libc6 [libm.so.6]=libc6 [libstdc++.so.6]=libstdc++6
                    [libgcc_s.so.1]=libgcc-s1)
for lib in libc.so.6 libstdc++.so.6 libgcc_s.so.1; do
  linked=no listed=no
  grep -qx "$lib" <<<"$needed" && linked=yes
  grep -qxF "${package[$lib]}" <<<"$depends_names" && listed=yes
  [ "$linked" = "$listed" ] || { echo "$lib linked: $linked, ${package[$lib]} in Depends: $listed ($depends)"; exit 1; }
done
zcat "$out/root/usr/share/doc/vem/changelog.gz" | head -n 1 | grep -q "^vem ($(dpkg-deb -f "$deb" Version)) " ||
  { echo "the changelog's top entry is not the package's version"; exit 1; }
grep -q '^License: Expat$' "$out/root/usr/share/doc/vem/copyright" || { echo "no Expat licence in the copyright file"; exit 1; }
echo "$(basename "$deb"), Depends: $depends, linked to: $(echo $needed)"
echo "$contents"
