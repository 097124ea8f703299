#!/usr/bin/env bash
# Builds vem with its tests and runs every test, stage by stage, after a
# check that the sources are as .clang-format lays them out
# (tests/format_check.sh):
#   1. clang with AddressSanitizer and UndefinedBehaviorSanitizer: the whole
#      suite, then a short, fixed-length pass of each libFuzzer target;
#   2. the portable scan alone, as on a processor without AVX2;
#   3-5. the other platforms (tests/cross.sh): aarch64 and s390x under qemu,
#      and the generic POSIX build;
#   6. Windows: vem.exe cross-built with MinGW-w64, the whole suite under
#      wine, the ZIP package, and vem.exe against the Linux vem on the samples
#      (tests/windows.sh);
#   7. the Release build (GCC by default): the whole suite, with the tests
#      that write gigabytes (VEM_LARGE_TESTS);
#   8. the page: the WebAssembly core built with emscripten, in headless
#      Chromium against the Release vem (tests/web_test.sh).
# Each stage builds in a folder of its own (build-asan, build-portable,
# build-aarch64, ..., build-windows, build-release); build/ is left to the
# user. A stage whose tools are missing is reported skipped. A stage that
# fails does not stop the others; the last lines are the verdict: the stages
# that passed, failed or were skipped, and the tests that skipped themselves,
# counted by their reason (each by name in build-verdict/verdict.txt). The
# status is 0 when no stage failed.
#   bash tests/run-all.sh [STAGE...]   (stages by name, e.g. release or
#                                       "generic POSIX": those alone)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
passed=() failed=() skipped=()
wanted=("$@") seen=()

# note_skips STAGE FOLDER: for each test that ctest listed as skipped in the
# stage's output, a line "STAGE<tab>TEST<tab>REASON" in skips.txt, the reason
# from the folder's last log: googletest's message after "Skipped", else the
# test's last line of output, with the scratch folders' and the checkout's
# paths taken out (they differ from run to run, and would split one reason
# into many).
note_skips() {
  local log=$2/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$scratch/stage.txt" >"$scratch/names.txt"
  awk -v stage="$1" '
    FNR == NR { skipped[$0]; next }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; last = ""; next }
    /^Output:$/ { out = 1; next }
    /^<end of output>$/ {
      out = 0
      if (name in skipped) {
        r = reason != "" ? reason : last
        sub(/^skipped on Windows: /, "", r)
        print stage "\t" name "\t" (r != "" ? r : "no reason given")
        delete skipped[name]
      }
      next
    }
    out && /: Skipped$/ { getline; reason = $0; next }
    out && NF && !/^-+$/ { last = $0 }' "$scratch/names.txt" "$log" |
    sed -E -e "s#$(realpath "${TMPDIR:-/tmp}" 2>/dev/null || echo /tmp)/[^ :,;'\")]*#TMP#g" \
           -e "s#(/var)?/tmp/[^ :,;'\")]*#TMP#g" \
           -e "s#$PWD/##g" -e 's#\t(SKIPPED|Skipped): #\t#' >>"$scratch/skips.txt"
}

# stage NAME FOLDER COMMAND...: runs the command with errexit, as a stage
# that builds and tests in FOLDER; a command that says "SKIPPED" on its last
# line was skipped.
stage() {
  local name=$1 folder=$2 status
  shift 2
  if ((${#wanted[@]})); then
    printf '%s\n' "${wanted[@]}" | grep -qxF -- "$name" || return 0
    seen+=("$name")
  fi
  set +e
  ( set -e; "$@" ) 2>&1 | tee "$scratch/stage.txt"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    failed+=("$name")
    echo "== $name: FAILED (status $status)"
  elif tail -n 1 "$scratch/stage.txt" | grep -q 'SKIPPED'; then
    skipped+=("$name ($(tail -n 1 "$scratch/stage.txt" | sed -n 's/.*SKIPPED (\(.*\))$/\1/p'))")
  else
    passed+=("$name")
  fi
  note_skips "$name" "$folder"
}

sanitizers() {
  if ! command -v clang++ >/dev/null; then
    echo "== sanitizers and fuzz pass: SKIPPED (no clang++)"
    return
  fi
  echo "== sanitizers (clang, address and undefined behaviour)"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVEM_FUZZ=ON -DVEM_BUILD_TESTS=ON >/dev/null
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure --no-tests=error -j "$jobs"

  echo "== short fuzz pass"
  local target status kept
  for target in fuzz_pass fuzz_kernels; do
    cp -r "fuzz/corpus/$target" "$scratch/$target"
    mkdir "$scratch/artifacts"
    status=0
    build-asan/fuzz/$target -runs=100000 -seed=1 -max_len=8192 \
      -artifact_prefix="$scratch/artifacts/$target-" "$scratch/$target" >"$scratch/fuzz.txt" 2>&1 ||
      status=$?
    if [ "$status" -eq 0 ]; then
      tail -n 2 "$scratch/fuzz.txt"
    else
      # Why (the failed check, the sanitizer's report) and the input, kept
      # outside the scratch folder, which goes at exit.
      grep -E 'check failed|ERROR:|SUMMARY:' "$scratch/fuzz.txt" || tail -n 20 "$scratch/fuzz.txt"
      kept=$(mktemp -d "${TMPDIR:-/tmp}/vem-fuzz-$target.XXXXXX")
      cp "$scratch/artifacts/"* "$kept/" 2>/dev/null || true
      echo "== $target failed (status $status); its input: $(ls -d "$kept"/* 2>/dev/null || echo none saved)"
      echo "   replay: build-asan/fuzz/${target}_replay <input>"
      rm -rf "$scratch/$target" "$scratch/artifacts"
      return 1
    fi
    rm -rf "$scratch/$target" "$scratch/artifacts"
  done
}

portable() {
  echo "== portable scan only"
  cmake -S . -B build-portable -DCMAKE_BUILD_TYPE=Release -DVEM_PORTABLE_ONLY=ON -DVEM_BUILD_TESTS=ON >/dev/null
  cmake --build build-portable -j "$jobs"
  ctest --test-dir build-portable --output-on-failure --no-tests=error -j "$jobs"
}

windows() {
  echo "== windows (MinGW-w64 cross build, tests under wine)"
  local linux_vem=()
  [ ! -x build-portable/vem ] || linux_vem=(build-portable/vem)
  bash tests/windows.sh "${linux_vem[@]}"
}

release() {
  echo "== release"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=ON >/dev/null
  cmake --build build-release -j "$jobs"
  # Here only, the tests that write gigabytes (a few seconds, and as much disk
  # for as long): once is enough, in the build that ships.
  VEM_LARGE_TESTS=1 ctest --test-dir build-release --output-on-failure --no-tests=error -j "$jobs"
}

web() {
  local native_vem=()
  [ ! -x build-release/vem ] || native_vem=(build-release/vem)
  bash tests/web_test.sh "${native_vem[@]}"
}

stage format - bash tests/format_check.sh
stage sanitizers build-asan sanitizers
stage portable build-portable portable
stage aarch64 build-aarch64 bash tests/cross.sh aarch64
stage s390x build-s390x bash tests/cross.sh s390x
stage "generic POSIX" build-generic bash tests/cross.sh generic
stage windows build-windows windows
stage release build-release release
stage web build-web web

for name in "${wanted[@]}"; do
  printf '%s\n' "${seen[@]}" | grep -qxF -- "$name" || { echo "== no stage named $name"; exit 2; }
done

# The verdict, a few short lines at the end: the stages that passed, failed
# and were skipped, and how many tests skipped themselves; above it those
# tests counted by reason (most first), with the stages they skipped in ("2
# a stage, in 3 stages" when every stage that ran them skipped as many).
# build-verdict/verdict.txt keeps both, and each skipped test by name.
touch "$scratch/skips.txt"
reasons=$(awk -F'\t' '
  {
    r = $3; n[r]++; per[r SUBSEP $1]++
    if (!((r, $1) in seen)) { seen[r, $1]; k[r]++; stages[r, k[r]] = $1 }
  }
  END {
    for (r in n) {
      same = 1
      for (i = 2; i <= k[r]; i++) if (per[r, stages[r, i]] != per[r, stages[r, 1]]) same = 0
      if (k[r] == 1) where = stages[r, 1]
      else if (same) where = per[r, stages[r, 1]] " a stage, in " k[r] " stages"
      else {
        where = ""
        for (i = 1; i <= k[r]; i++) where = where (i > 1 ? ", " : "") per[r, stages[r, i]] " in " stages[r, i]
      }
      printf "%d\t%5d  %s (%s)\n", n[r], n[r], r, where
    }
  }' "$scratch/skips.txt" | sort -t$'\t' -k1,1nr -k2 | cut -f2-)
list() { if (($#)); then local IFS=';'; echo "$*" | sed 's/;/, /g'; else echo none; fi; }
total=$(( ${#passed[@]} + ${#failed[@]} + ${#skipped[@]} ))
tests_skipped=$(wc -l <"$scratch/skips.txt")
mkdir -p build-verdict
{
  if [ "$tests_skipped" -ne 0 ]; then
    echo "== tests skipped, by reason (and the stages they skipped in):"
    echo "$reasons"
  fi
} >"$scratch/reasons.txt"
{
  echo "== verdict"
  echo "stages passed:  ${#passed[@]} of $total ($(list "${passed[@]}"))"
  echo "stages failed:  $(list "${failed[@]}")"
  echo "stages skipped: $(list "${skipped[@]}")"
  if [ "$tests_skipped" -eq 0 ]; then
    echo "tests skipped:  none"
  else
    echo "tests skipped:  $tests_skipped, for $(grep -c . <<<"$reasons") reasons (above; each by name in build-verdict/verdict.txt)"
  fi
} >"$scratch/verdict.txt"
{
  cat "$scratch/reasons.txt" "$scratch/verdict.txt"
  if [ "$tests_skipped" -ne 0 ]; then
    echo
    echo "== each test skipped (stage: test: reason):"
    sort -t$'\t' -k3,3 -k1,1 -k2,2 "$scratch/skips.txt" | sed 's/\t/: /g'
  fi
} >build-verdict/verdict.txt
# A reason that would wrap a terminal's line is cut here; the file has it whole.
awk '{ print (length($0) > 100 ? substr($0, 1, 97) "..." : $0) }' "$scratch/reasons.txt"
cat "$scratch/verdict.txt"
((${#failed[@]} == 0))
