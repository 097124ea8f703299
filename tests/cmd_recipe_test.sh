#!/usr/bin/env bash
# docs/recipes/normalise.cmd under wine's cmd, beside vem.exe as in the ZIP,
# on a tree with subfolders, blanks and names beyond ASCII, a few files vem
# fails on, notes that are no picture, and an out\ that holds a file
# already: each copy under out\ must be the Linux vem's copy, out\ must not be
# taken as input, the list must name each file vem failed on with vem's
# message, the status must say whether one failed, and no input may change.
# Run twice on the tree (the second run finds out\ full), once on a tree vem
# succeeds on.
#
#   cmd_recipe_test.sh VEM_EXE LINUX_VEM SOURCE_DIR
#
# wine's cmd writes what it echoes in the ANSI code page whatever chcp says,
# so the list's line for a name beyond ASCII is counted, not compared; and
# it expands % and ! again in what a variable holds, which Windows' cmd
# does not, so no name here holds them.
set -euo pipefail
vem_exe=$1 linux_vem=$2 src=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$scratch/vem"
cp "$vem_exe" "$scratch/vem/vem.exe"
cp "$src/docs/recipes/normalise.cmd" "$scratch/vem/"
[ "$(grep -c $'\r$' "$src/docs/recipes/normalise.cmd")" = "$(wc -l <"$src/docs/recipes/normalise.cmd")" ] ||
  fail "docs/recipes/normalise.cmd does not end every line in CR LF"

declare -A source=(
  ["top.pcx"]=bands-8bit.pcx
  ["two words/offset window.pcx"]=offset-window-netpbm.pcx
  ["café/é ü.PCX"]=palette8-pillow.pcx         # DPI: fine in convert mode
  ["日本/画像.pcx"]=truecolor24-netpbm.pcx
  ["a&b (1)/sure;1.pcx"]=bands-8bit.pcx        # what cmd would parse
  ["broken/mono.pcx"]=mono1-netpbm.pcx          # 1-bit: ends inside
  ["日本/mono é.pcx"]=mono1-pillow.pcx          # the same, beyond ASCII
)
good=("top.pcx" "two words/offset window.pcx" "日本/画像.pcx")
make_tree() {  # DIR PATH...
  local dir=$1 p
  shift
  for p in "$@"; do
    mkdir -p "$dir/$(dirname "$p")"
    cp "$src/samples/${source[$p]}" "$dir/$p"
  done
  echo "not a picture" >"$dir/notes.txt"
}
make_tree "$scratch/tree" "${!source[@]}"
: >"$scratch/tree/broken/empty.pcx"
all=("${!source[@]}" "broken/empty.pcx")
mkdir -p "$scratch/tree/out/old"
cp "$src/samples/bands-8bit.pcx" "$scratch/tree/out/old/kept.pcx"
make_tree "$scratch/good" "${good[@]}"
snapshot() { (cd "$1" && find . -path ./out -prune -o -type f -print0 | sort -z | xargs -0 sha256sum); }
before_tree=$(snapshot "$scratch/tree")
before_good=$(snapshot "$scratch/good")

# What the Linux vem makes of each input, by the name the recipe gives it
# (backslashes): the copy, and the line the recipe lists for a failure.
expected_ascii="" expected_other=0
mkdir "$scratch/linux"
for p in "${all[@]}"; do
  w=${p//\//\\}
  rm -rf "$scratch/linux/"*
  cp "$scratch/tree/$p" "$scratch/linux/in.pcx"
  status=0
  out=$(cd "$scratch/linux" && "$linux_vem" in.pcx out.pcx) || status=$?
  cp "$scratch/linux/out.pcx" "$scratch/expected-${w//\\/_}"
  if [ "$status" -ne 1 ]; then
    if [[ $p == *[^\ -~]* ]]; then
      expected_other=$((expected_other + 1))
    else
      last=${out##*$'\n'}
      expected_ascii+="$w: ${last/#"vem error : in.pcx "/"vem error : $w "}"$'\n'
    fi
  fi
done
expected_ascii=$(printf '%s' "$expected_ascii" | sort)

run_cmd() {  # DIR: sets got (the list, CR dropped) and got_status
  got_status=0
  got=$(cd "$1" && wine cmd /c '..\vem\normalise.cmd' </dev/null 2>"$scratch/stderr") || got_status=$?
  [ ! -s "$scratch/stderr" ] || { echo "normalise.cmd wrote on standard error:"; cat "$scratch/stderr"; }
  [ "$(printf '%s\n' "$got" | grep -c $'\r$')" = "$(printf '%s\n' "$got" | grep -c .)" ] ||
    fail "normalise.cmd: a line of the list does not end in CR LF"
  got=${got//$'\r'/}
}

for round in first second; do
  run_cmd "$scratch/tree"
  for p in "${all[@]}"; do
    w=${p//\//\\}
    cmp -s "$scratch/expected-${w//\\/_}" "$scratch/tree/out/$p" ||
      fail "normalise.cmd ($round run): out/$p is not the Linux vem's copy"
  done
  n=$(find "$scratch/tree/out" -type f | wc -l)
  [ "$n" -eq $((${#all[@]} + 1)) ] || fail "normalise.cmd ($round run): out/ holds $n files for ${#all[@]} inputs and one of its own"
  [ ! -e "$scratch/tree/out/out" ] || fail "normalise.cmd took out\\ as input"
  ascii=$(printf '%s\n' "$got" | LC_ALL=C grep -v '[^ -~]' | sort || true)
  other=$(printf '%s\n' "$got" | LC_ALL=C grep -c '[^ -~]' || true)
  [ "$ascii" = "$expected_ascii" ] ||
    fail "normalise.cmd ($round run) listed:"$'\n'"$ascii"$'\n'"for:"$'\n'"$expected_ascii"
  [ "$other" -eq "$expected_other" ] ||
    fail "normalise.cmd ($round run): $other lines for names beyond ASCII, not $expected_other"
  [ "$got_status" -eq 1 ] || fail "normalise.cmd ($round run): status $got_status on a tree with failures, not 1"
done
cmp -s "$src/samples/bands-8bit.pcx" "$scratch/tree/out/old/kept.pcx" || fail "normalise.cmd changed a file in out\\"

run_cmd "$scratch/good"
[ "$got_status" -eq 0 ] && [ -z "$got" ] || fail "normalise.cmd on a tree vem succeeds on: status $got_status, listed: $got"
for p in "${good[@]}"; do
  [ -f "$scratch/good/out/$p" ] || fail "normalise.cmd made no out/$p"
done

[ "$(snapshot "$scratch/tree")" = "$before_tree" ] || fail "normalise.cmd changed an input"
[ "$(snapshot "$scratch/good")" = "$before_good" ] || fail "normalise.cmd changed an input in the good tree"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "-- normalise.cmd under wine: the Linux vem's copies of ${#all[@]} files, its failures listed"
