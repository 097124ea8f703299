#!/usr/bin/env bash
# cmake --install puts the binary and the man page under the prefix.
# Arguments: the build folder, then the emulator that runs the target's
# programs, if it is a cross build.
set -euo pipefail
build=$1
emulator=("${@:2}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/vem" || { echo "no bin/vem under the prefix"; exit 1; }
test -f "$prefix/share/man/man1/vem.1" || { echo "no share/man/man1/vem.1 under the prefix"; exit 1; }
status=0
usage=$("${emulator[@]}" "$prefix/bin/vem") || status=$?
[ "$usage" = "Usage ; vem  InputFile  [OutpufFile]" ] && [ "$status" -eq 0 ] ||
  { echo "the installed vem does not run: status $status, printed: $usage"; exit 1; }
echo "installed: bin/vem, share/man/man1/vem.1"
