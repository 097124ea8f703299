#!/usr/bin/env bash
# The Windows stage: vem.exe cross-built with MinGW-w64 (Release), the whole
# test suite run under wine, each skipped test named with its reason, the ZIP
# package made, vem.exe compared with a Linux vem on every sample (the same
# report, line ends aside, which must be CR LF, exit status and output bytes),
# and the cmd recipe run by wine's cmd against the Linux vem's copies.
#   bash tests/windows.sh [LINUX_VEM]   (without it, a Linux vem is built too)
# Reports itself skipped where the cross compiler or wine is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
started=$SECONDS

for tool in x86_64-w64-mingw32-g++-posix wine wineserver; do
  command -v "$tool" >/dev/null || { echo "== windows: SKIPPED (no $tool)"; exit 0; }
done

linux_vem=${1:-}
if [ -z "$linux_vem" ]; then
  cmake -S . -B build-linux -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=OFF >/dev/null
  cmake --build build-linux -j "$jobs" --target vem >/dev/null
  linux_vem=build-linux/vem
fi
linux_vem=$(realpath "$linux_vem")

# A wine of its own: a new prefix, quiet, no Mono or Gecko to install, and no
# desktop process (the console the Ctrl-C tests make needs none, and one
# would outlive each test holding its output open). One persistent
# wineserver serves every test process; it goes with the prefix at the end.
# wine turns Windows names into Linux ones through the locale's character
# set: a UTF-8 locale, whatever the caller's, lets names beyond ASCII exist.
# wineserver keeps its socket folder under TMPDIR: inside the scratch folder,
# it goes with it.
scratch=$(mktemp -d)
mkdir "$scratch/tmp"
export TMPDIR=$scratch/tmp
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;explorer.exe=d"
export LC_ALL=C.UTF-8
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  # A test that died before undoing its change to a folder leaves a file
  # system mounted there, or a folder that rm cannot empty.
  awk -v under="$scratch/" 'index($2, under) == 1 { print $2 }' /proc/mounts 2>/dev/null |
    sort -r | while read -r mounted; do umount -l "$mounted" 2>/dev/null || true; done
  if command -v chattr >/dev/null; then
    chattr -R -i "$WINEPREFIX/drive_c/users" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wineboot -i </dev/null >/dev/null 2>&1

cmake -S . -B build-windows --toolchain cmake/toolchains/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=ON -DCMAKE_CROSSCOMPILING_EMULATOR=wine >/dev/null
cmake --build build-windows -j "$jobs"
# wine can fail to start a process when many start at once: fewer at a time
# (and the tests start theirs one at a time, tests/test_support_windows.cc).
# No test is run again: a failure is a failure.
ctest --test-dir build-windows --output-on-failure --no-tests=error -j "$(( jobs < 4 ? jobs : 4 ))" \
      --timeout 300

echo "-- skipped under wine:"
awk '/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); sub(/  # .*/, ""); name = $0 }
     /: Skipped$/ { getline reason; print "   " name ": " reason }
     /^skipped on Windows: / { sub(/^skipped on Windows: [^:]*: /, ""); print "   " name ": " $0 }' \
    build-windows/Testing/Temporary/LastTest.log

(cd build-windows && cpack -G ZIP >/dev/null)
echo "-- package: $(ls build-windows/vem-*-win64.zip)"

# Every sample in both modes, in a folder of its own so that the names vem
# prints are the same.
vem_exe=$(realpath build-windows/vem.exe)
compared=0
for sample in samples/*.pcx; do
  name=$(basename "$sample")
  for mode in report convert; do
    results=()
    for system in linux windows; do
      dir=$scratch/$system
      rm -rf "$dir" && mkdir -p "$dir" && cp "$sample" "$dir/$name"
      args=("$name")
      [ $mode = convert ] && args+=(out.pcx)
      status=0
      if [ $system = linux ]; then
        (cd "$dir" && "$linux_vem" "${args[@]}" >stdout) || status=$?
      else
        (cd "$dir" && wine "$vem_exe" "${args[@]}" </dev/null >stdout) || status=$?
        lines=$(wc -l <"$dir/stdout")
        [ "$(grep -c $'\r$' "$dir/stdout")" = "$lines" ] ||
          { echo "$name ($mode): not every line ends in CR LF"; exit 1; }
        tr -d '\r' <"$dir/stdout" >"$dir/stdout.lf" && mv "$dir/stdout.lf" "$dir/stdout"
      fi
      cmp -s "$sample" "$dir/$name" || { echo "$name ($mode): the $system vem changed its input"; exit 1; }
      results+=("$status")
    done
    [ "${results[0]}" = "${results[1]}" ] ||
      { echo "$name ($mode): exit status ${results[0]} on Linux, ${results[1]} on Windows"; exit 1; }
    diff -u "$scratch/linux/stdout" "$scratch/windows/stdout" ||
      { echo "$name ($mode): the reports differ"; exit 1; }
    if [ $mode = convert ]; then
      if [ -f "$scratch/linux/out.pcx" ] || [ -f "$scratch/windows/out.pcx" ]; then
        cmp "$scratch/linux/out.pcx" "$scratch/windows/out.pcx" ||
          { echo "$name: the copies differ"; exit 1; }
      fi
    fi
    compared=$((compared + 1))
  done
done
echo "-- vem.exe and the Linux vem agree on $compared runs over samples/ (report, status, copy)"
bash tests/cmd_recipe_test.sh "$vem_exe" "$linux_vem" "$PWD"
echo "-- windows stage: $((SECONDS - started)) s"
