#!/usr/bin/env bash
# The Linux archive (cmake --build B --target linux_archive), made in two
# build folders from one source tree, is the same bytes both times; it holds
# one folder with bin/vem, statically linked, the man page, the README, the
# licence and docs/, entries in name order and owned by 0:0; and its vem
# prints on every sample what the build's own vem prints, with the same exit
# status, and leaves the sample unchanged.
# Arguments: the source folder, the build's vem, the C++ compiler.
set -euo pipefail
source=$1
built=$2
compiler=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for side in a b; do
  cmake -S "$source" -B "$scratch/$side" -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=OFF \
        -DCMAKE_CXX_COMPILER="$compiler" >/dev/null
  cmake --build "$scratch/$side" -j 2 --target linux_archive >/dev/null
done
archive=$(cd "$scratch/a" && ls vem-*-linux-*.tar.gz)
cmp "$scratch/a/$archive" "$scratch/b/$archive" ||
  { echo "two builds of $archive differ"; exit 1; }
top=${archive%.tar.gz}
listing=$(tar tzf "$scratch/a/$archive")
[ "$listing" = "$(LC_ALL=C sort <<<"$listing")" ] || { echo "entries not in name order:"; echo "$listing"; exit 1; }
for path in bin/vem share/man/man1/vem.1 README.md LICENSE docs/report.md docs/performance.md; do
  grep -qx "$top/$path" <<<"$listing" || { echo "$top/$path missing:"; echo "$listing"; exit 1; }
done
[ -z "$(grep -v "^$top/" <<<"$listing")" ] || { echo "entries outside $top/:"; echo "$listing"; exit 1; }
owners=$(tar tvzf "$scratch/a/$archive" --numeric-owner | awk '{print $2}' | sort -u)
[ "$owners" = "0/0" ] || { echo "owners other than 0/0: $owners"; exit 1; }
mkdir "$scratch/x"
tar xzf "$scratch/a/$archive" -C "$scratch/x"
vem=$scratch/x/$top/bin/vem
if readelf -l "$vem" | grep -q INTERP; then
  echo "bin/vem asks for a dynamic loader"; exit 1
fi
count=0
for sample in "$source"/samples/*.pcx; do
  before=$(cksum <"$sample")
  status=0; theirs=$("$vem" "$sample") || status=$?
  ours_status=0; ours=$("$built" "$sample") || ours_status=$?
  [ "$theirs" = "$ours" ] && [ "$status" -eq "$ours_status" ] ||
    { echo "the archive's vem differs on ${sample##*/}: status $status, printed:"; echo "$theirs"; exit 1; }
  [ "$(cksum <"$sample")" = "$before" ] || { echo "${sample##*/} changed"; exit 1; }
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no sample found"; exit 1; }
echo "$archive: the same bytes twice; its static vem as the build's on $count samples"
