#!/usr/bin/env bash
# cmake --install puts the binary, the man page (gzipped where gzip is found),
# the copyright file, the README and every docs/*.md page (beside it in docs/,
# so that its links hold) and the manual's examples under the prefix, and
# nothing of the Debian package's own (lintian's overrides); the binary
# runs. The uninstall target then removes it all, and the folders the
# install made, but not a folder that holds a file of another's.
# Arguments: the build folder, then the emulator that runs the target's
# programs, if it is a cross build.
set -euo pipefail
build=$1
source=$(cd "$(dirname "$0")/.." && pwd)
emulator=("${@:2}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A prefix the install makes, but for one folder of it, made beforehand,
# that holds a file of its own.
prefix=$scratch/usr
mkdir -p "$prefix/share/man/man1"
echo "not vem's" >"$prefix/share/man/man1/other.1"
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
cmp -s "$source/samples/bands-8bit.pcx" "$prefix/share/doc/vem/examples/bands-8bit.pcx" ||
  { echo "no share/doc/vem/examples/bands-8bit.pcx under the prefix"; exit 1; }

# The uninstall target removes every file installed, and the folders the
# install made, but not the ones that hold another file; a package made in
# between (which rewrites install_manifest.txt with the packaged paths, such
# as /usr/bin/vem) changes nothing of it.
mkdir "$scratch/package"
(cd "$scratch/package" && cpack -G TGZ --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
rm -rf "$scratch/package"
cmake --build "$build" --target uninstall >/dev/null
left=$(cd "$scratch" && find . -mindepth 1 | sort)
want=$(printf '%s\n' ./usr ./usr/share ./usr/share/man ./usr/share/man/man1 ./usr/share/man/man1/other.1)
[ "$left" = "$want" ] || { echo "after the uninstall, under the prefix:"; echo "$left"; echo "not:"; echo "$want"; exit 1; }
[ ! -e "$build/install_files.txt" ] || { echo "the uninstall left install_files.txt"; exit 1; }
echo "installed: bin/vem, ${man#"$prefix/"}, share/doc/vem/: copyright, README.md, docs/*.md, examples/;" \
     "uninstalled, leaving only a folder that holds another file"
