#!/usr/bin/env bash
# cmake --install puts the binary, the man page (gzipped where gzip is found),
# the copyright file, the README and every docs/*.md page (beside it in docs/,
# so that its links hold) under the prefix, and nothing of the Debian
# package's own (lintian's overrides); the binary runs.
# Arguments: the build folder, then the emulator that runs the target's
# programs, if it is a cross build.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")/.." && pwd)
emulator=("${@:2}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vem" || { echo "no bin/vem under the prefix"; exit 1; }
man=$(ls "$prefix"/share/man/man1/vem.1* 2>/dev/null) || { echo "no share/man/man1/vem.1 under the prefix"; exit 1; }
test -f "$prefix/share/doc/vem/copyright" || { echo "no share/doc/vem/copyright under the prefix"; exit 1; }
cmp -s "$source/README.md" "$prefix/share/doc/vem/README.md" || { echo "no share/doc/vem/README.md under the prefix"; exit 1; }
for page in "$source"/docs/*.md; do
  cmp -s "$page" "$prefix/share/doc/vem/docs/${page##*/}" ||
    { echo "no share/doc/vem/docs/${page##*/} under the prefix"; exit 1; }
done
[ ! -e "$prefix/share/lintian" ] || { echo "the package's lintian overrides were installed:"; find "$prefix/share/lintian"; exit 1; }
status=0
usage=$("${emulator[@]}" "$prefix/bin/vem") || status=$?
[ "$usage" = "Usage ; vem  InputFile  [OutpufFile]" ] && [ "$status" -eq 0 ] ||
  { echo "the installed vem does not run: status $status, printed: $usage"; exit 1; }
echo "installed: bin/vem, ${man#"$prefix/"}, share/doc/vem/: copyright, README.md, docs/*.md"
