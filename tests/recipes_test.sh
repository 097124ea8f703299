#!/usr/bin/env bash
# The batch recipes of docs/recipes/, which docs/batch.md and docs/vem.1 print
# word for word (checked first), run as printed on a tree with subfolders,
# names with spaces and newlines, two files of one name in two folders, a
# name in capitals and a few files vem fails on. Each run is checked against
# vem run on each file by hand: the tagged reports, the copies under out/,
# the list of failures with vem's whole message, the exit status, and that
# no input changed. The reports run again after the copies are made, and
# must not take out/ as input.
#
# The GNU parallel recipes are skipped, each with its reason, where parallel
# (or, for the remote one, rsync) is missing. The remote recipe runs against
# a stand-in for ssh that runs each command in a home folder of its own, as
# a host with vem installed would.
#
#   recipes_test.sh VEM_BINARY SOURCE_DIR [EMULATOR...]
#
# In a cross build the vem that the recipes find is a script that runs the
# target's binary through the emulator.
set -euo pipefail
vem=$1
src=$2
emulator=("${@:3}")
recipes=$src/docs/recipes
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/home"
if ((${#emulator[@]})); then
  printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${emulator[@]}" "$vem")" >"$scratch/bin/vem"
  chmod +x "$scratch/bin/vem"
else
  ln -s "$vem" "$scratch/bin/vem"
fi
export PATH="$scratch/bin:$PATH" HOME="$scratch/home" LC_ALL=C
failures=0
label=
fail() { echo "FAIL${label:+ ($label)}: $*"; failures=$((failures + 1)); }

# --- The documents print each recipe as it is in its file.
readme=$(<"$src/docs/batch.md")
# The man page's no-fill blocks, roff escapes undone (\e last: it makes
# backslashes that no other rule may see).
man_blocks=$(awk '/^\.fi$/ { on = 0; printf "\036" } on { print } /^\.nf$/ { on = 1 }' "$src/docs/vem.1" |
  sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\(ga/`/g' -e 's/\\&//g' -e 's/\\e/\\/g')
for recipe in "$recipes"/*.sh; do
  text=$(<"$recipe")
  [[ $readme == *$'```sh\n'"$text"$'\n```'* ]] || fail "docs/batch.md does not print $(basename "$recipe") as it is"
  [[ $'\036'"$man_blocks" == *$'\036'"$text"$'\n\036'* ]] ||
    fail "docs/vem.1 does not print $(basename "$recipe") as it is"
done

# --- The tree. Paths relative to its top; the recipes see them as ./PATH
# (find .) or PATH (find -printf %P).
samples=$src/samples
declare -A source=(
  ["top.pcx"]=bands-8bit.pcx
  ["two words/offset window.pcx"]=offset-window-netpbm.pcx
  ["a/same.pcx"]=bands-8bit.pcx
  ["b/same.pcx"]=truecolor24-netpbm.pcx
  [$'sub/new\nline.pcx']=palette8-pillow.pcx      # DPI: fails in report mode only
  ["sub/deeper/DPI 300.PCX"]=dpi300-imagemagick.pcx
  ["broken/mono.pcx"]=mono1-netpbm.pcx           # 1-bit: ends inside in both modes
  [$'broken/mono\nline.pcx']=mono1-pillow.pcx    # the same, a newline in its message
)
good=("top.pcx" "two words/offset window.pcx" "a/same.pcx" "b/same.pcx")
make_tree() {  # DIR PATH...: the named inputs, a file to leave alone
  local dir=$1 p
  shift
  for p in "$@"; do
    mkdir -p "$dir/$(dirname "$p")"
    cp "$samples/${source[$p]}" "$dir/$p"
  done
  echo "not a picture" >"$dir/notes.txt"
}
all=("${!source[@]}" "broken/truncated.pcx" "broken/empty.pcx")
make_tree "$scratch/tree" "${!source[@]}"
head -c 300 "$samples/bands-8bit.pcx" >"$scratch/tree/broken/truncated.pcx"
: >"$scratch/tree/broken/empty.pcx"
make_tree "$scratch/good" "${good[@]}"

snapshot() {  # every file but out/ and the logs, with its checksum
  (cd "$1" && find . -path ./out -prune -o -type f ! -name vem.log -print0 | sort -z | xargs -0 sha256sum)
}
before_tree=$(snapshot "$scratch/tree")
before_good=$(snapshot "$scratch/good")
inputs_unchanged() {
  [ "$(snapshot "$scratch/tree")" = "$before_tree" ] || fail "$1 changed an input in the tree"
  [ "$(snapshot "$scratch/good")" = "$before_good" ] || fail "$1 changed an input in the good tree"
}

# What vem prints and returns on one file, run here by hand, in the tree.
# Sets out and status.
vem_on() {
  status=0
  out=$(cd "$scratch/tree" && vem "$@") || status=$?
}

# same_records NAME ACTUAL EXPECTED: the two texts hold the same records
# (lines, of which a name with a newline makes two), in any order.
same_records() {
  local rest=$'\n'"$2" record
  local -a records=()
  mapfile -d $'\036' -t records < <(printf '%s' "$3")
  for record in "${records[@]}"; do
    [[ $rest == *$'\n'"$record"$'\n'* ]] || { fail "$1: missing: $record"; return; }
    rest=${rest/$'\n'"$record"$'\n'/$'\n'}
  done
  [ "$rest" = $'\n' ] || fail "$1: more than expected:${rest}"
}

# run_recipe NAME DIR: runs the recipe, as $from holds it, in DIR; sets got
# (standard output) and got_status. No name it prints has "/./" in it.
run_recipe() {
  got_status=0
  (cd "$2" && sh "$from/$1.sh") >"$scratch/stdout" 2>"$scratch/stderr" || got_status=$?
  got=$(<"$scratch/stdout")$'\n'
  [ "$got" != $'\n' ] || got=""
  [ ! -s "$scratch/stderr" ] || { echo "$1 ($label) wrote on standard error:"; cat "$scratch/stderr"; }
  [[ $got != */./* ]] || fail "$1 ($label) names a file with /./ in it: $got"
}

# expected_reports PREFIX SEPARATOR: every line of vem's report on every
# input, tagged.
expected_reports() {
  local p line text=""
  for p in "${all[@]}"; do
    vem_on "$1$p"
    while IFS= read -r line; do text+="$1$p$2$line"$'\036'; done <<<"$out"
  done
  printf '%s' "$text"
}

# check_copies NAME PREFIX SEPARATOR: out/ holds a copy of each input, made
# as vem makes it by hand, and nothing else; sets expected_failures (for
# each input vem fails on, its name, SEPARATOR and vem's last message, which
# begins at the first "vem error : ") and failed (how many).
check_copies() {
  local name=$1 prefix=$2 sep=$3 p n
  expected_failures="" failed=0
  for p in "${all[@]}"; do
    rm -f "$scratch/copy.pcx"
    vem_on "$prefix$p" "$scratch/copy.pcx"
    if [ "$status" -ne 1 ]; then
      expected_failures+="$prefix$p${sep}vem error : ${out#*"vem error : "}"$'\036'
      failed=$((failed + 1))
    fi
    cmp -s "$scratch/copy.pcx" "$scratch/tree/out/$p" || fail "$name: out/$p is not vem's copy of $p"
  done
  n=$(find "$scratch/tree/out" -type f -printf . | wc -c)
  [ "$n" -eq "${#all[@]}" ] || fail "$name: out/ holds $n files for ${#all[@]} inputs"
}

report_failures=0
for p in "${all[@]}"; do
  vem_on "./$p"
  [ "$status" -eq 1 ] || report_failures=$((report_failures + 1))
done

# The remote recipe runs against this stand-in for ssh.
# ssh HOST COMMAND..., as sshd runs it: the words joined, run by the
# login shell in the login folder, with HOME and SHELL set (parallel's
# remote wrapper runs the job with $SHELL). A master connection (-M, of
# --controlmaster) runs its command as this very process, so that it ends
# when parallel ends the master (a real one ends with the connection).
export REMOTE_HOME=$scratch/remote-home
mkdir "$REMOTE_HOME"
cat >"$scratch/bin/fake-ssh" <<'EOF'
#!/bin/sh
master=
while [ $# -gt 0 ]; do
  case $1 in
    -[bcDeEFiIJlLmoOpQRSwW]) shift 2 ;;
    -M*) master="exec "; shift ;;
    -*) shift ;;
    *) shift; break ;;
  esac
done
[ "${1:-}" != -- ] || shift
cd "$REMOTE_HOME" && HOME=$REMOTE_HOME SHELL=/bin/sh exec sh -c "$master$*"
EOF
chmod +x "$scratch/bin/fake-ssh"

# every_recipe: each recipe, as $from holds it ($label), run and checked.
every_recipe() {
  # --- Without vem on PATH, each recipe says so once, and runs nothing.
  if PATH=/usr/bin:/bin command -v vem >/dev/null; then
    echo "SKIPPED the recipes without vem on PATH: a vem is installed in /usr/bin or /bin"
  else
    for recipe in report normalise parallel-report; do
      status=0
      err=$(cd "$scratch/tree" && PATH=/usr/bin:/bin sh "$from/$recipe.sh" 2>&1 >/dev/null) || status=$?
      [ "$status" -eq 127 ] && [ "$err" = "vem is not on PATH" ] ||
        fail "$recipe without vem on PATH: status $status, said: $err"
    done
    [ ! -e "$scratch/tree/out" ] && [ ! -e "$scratch/tree/vem.log" ] || fail "a recipe without vem on PATH left files"
  fi

  # --- xargs: normalise into out/, twice: the second run must not take out/
  # as input.
  for round in first second; do
    run_recipe normalise "$scratch/tree"
    check_copies "normalise ($round run)" ./ ': '
    same_records "normalise ($round run)" "$got" "$expected_failures"
    [ "$got_status" -eq 123 ] || fail "normalise ($round run): status $got_status, not 123"
  done
  [ ! -e "$scratch/tree/out/out" ] || fail "normalise took out/ as input"
  run_recipe normalise "$scratch/good"
  [ "$got_status" -eq 0 ] && [ -z "$got" ] ||
    fail "normalise on a tree vem succeeds on: status $got_status, printed: $got"
  inputs_unchanged normalise

  # --- xargs: the report, with the copies of the run above in out/ (which it
  # must skip: each file once).
  run_recipe report "$scratch/tree"
  same_records "report" "$got" "$(expected_reports ./ ': ')"
  [ "$got_status" -eq 123 ] || fail "report: status $got_status on a tree with failures, not 123"
  run_recipe report "$scratch/good"
  [ "$got_status" -eq 0 ] || fail "report: status $got_status on a tree vem succeeds on, not 0"
  inputs_unchanged report

  # --- GNU parallel.
  if ! command -v parallel >/dev/null; then
    echo "SKIPPED parallel-report.sh and parallel-remote.sh: GNU parallel is not installed"
  else
    run_recipe parallel-report "$scratch/tree"
    same_records "parallel-report" "$got" "$(expected_reports ./ $'\t')"
    [ "$got_status" -eq "$report_failures" ] ||
      fail "parallel-report: status $got_status, not the $report_failures files vem failed on"
    log_failed=$(awk -F'\t' 'NR > 1 && $7 == 1' "$scratch/tree/vem.log" | wc -l)
    log_lines=$(wc -l <"$scratch/tree/vem.log")
    [ "$log_lines" -eq $((${#all[@]} + 1)) ] && [ "$log_failed" -eq "$report_failures" ] ||
      fail "parallel-report: vem.log has $log_lines lines and $log_failed failures"
    inputs_unchanged parallel-report
  fi
  rm -rf "$scratch/tree/out" "$scratch/good/out" "$scratch/tree/vem.log"

  if command -v parallel >/dev/null; then
    if ! command -v rsync >/dev/null; then
      echo "SKIPPED parallel-remote.sh: rsync is not installed"
    else
      # A file of the host's own where a copy without a folder of its own
      # would land, and be removed by --cleanup.
      echo "the host's own" >"$REMOTE_HOME/top.pcx"
      PARALLEL_SSH=$scratch/bin/fake-ssh HOSTS=vem-host run_recipe parallel-remote "$scratch/tree"
      check_copies parallel-remote "" $'\t'
      same_records parallel-remote "$got" "$expected_failures"
      [ "$got_status" -eq "$failed" ] || fail "parallel-remote: status $got_status, not the $failed files vem failed on"
      [ "$(cat "$REMOTE_HOME/top.pcx" 2>&1)" = "the host's own" ] ||
        fail "parallel-remote overwrote or removed a file on the host"
      left=$(find "$REMOTE_HOME" -mindepth 1 ! -path "$REMOTE_HOME/top.pcx")
      [ -z "$left" ] || fail "parallel-remote left on the host: $left"
      inputs_unchanged parallel-remote
      rm -rf "$scratch/tree/out" "$scratch/tree/vem.log" "$REMOTE_HOME/top.pcx"
    fi
  fi
}

from=$recipes label="as printed"
every_recipe

# --- The recipes as man renders them, copied from the page as a user copies
# them (the page's indentation kept): the same text, and the same results.
if ! command -v man >/dev/null; then
  echo "SKIPPED the recipes as man renders them: man is not installed (Debian package man-db)"
else
  rendered=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$src/docs/vem.1" 2>/dev/null)
  mkdir "$scratch/man"
  for recipe in "$recipes"/*.sh; do
    name=$(basename "$recipe")
    awk -v first="$(head -n 1 "$recipe")" -v n="$(wc -l <"$recipe")" \
        'index($0, first) { on = 1 } on && n-- > 0' <<<"$rendered" >"$scratch/man/$name"
    cmp -s <(sed 's/^[[:space:]]*//' "$recipe") <(sed 's/^[[:space:]]*//' "$scratch/man/$name") ||
      fail "man renders $name otherwise than it is:"$'\n'"$(cat "$scratch/man/$name")"
  done
  from=$scratch/man label="as man renders it"
  every_recipe
fi
from=$recipes label=

# --- On a tree of many files, which xargs hands to many shells at once,
# each file's lines come out together: no file's tag comes back after
# another file's.
mkdir "$scratch/many"
for d in $(seq 12); do
  mkdir "$scratch/many/folder $d"
  for i in $(seq 24); do
    cp "$samples/$( ((i % 2)) && echo bands-8bit.pcx || echo mono1-netpbm.pcx)" "$scratch/many/folder $d/$i.pcx"
  done
done
for recipe in report parallel-report; do
  [ "$recipe" = report ] || command -v parallel >/dev/null || continue
  run_recipe "$recipe" "$scratch/many"
  mixed=$(printf '%s' "$got" | awk '{ name = $0; sub(/(: |\t).*/, "", name) }
                                    name != last { if (name in seen) print name; seen[name]; last = name }')
  lines=$(printf '%s' "$got" | wc -l)
  [ "$lines" -ge $((12 * 24 * 4)) ] && [ -z "$mixed" ] ||
    fail "$recipe on many files: $lines lines, the lines of these files apart: $(echo $mixed | head -c 300)"
done
rm -rf "$scratch/many"

# --- The remote recipe without HOSTS: one line naming it, status 2, and
# nothing run.
status=0
err=$(cd "$scratch/good" && env -u HOSTS sh "$recipes/parallel-remote.sh" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] && [[ $err == "HOSTS is not set: "*"HOSTS=host1,host2" ]] ||
  fail "parallel-remote without HOSTS: status $status, said: $err"
[ ! -e "$scratch/good/out" ] && [ ! -e "$scratch/good/vem.log" ] || fail "parallel-remote without HOSTS left files"

# --- Symbolic links: files and folders reached through one are skipped, as
# find skips them; the variant the documents give, find -L, takes them, and
# writes each copy under the name it was found by.
links=$scratch/links
mkdir -p "$links/real" "$scratch/elsewhere/pics"
cp "$samples/bands-8bit.pcx" "$links/real/a.pcx"
cp "$samples/offset-window-netpbm.pcx" "$scratch/elsewhere/b.pcx"
cp "$samples/truecolor24-netpbm.pcx" "$scratch/elsewhere/pics/c.pcx"
ln -s ../../elsewhere/b.pcx "$links/real/linked.pcx"
ln -s "$scratch/elsewhere/pics" "$links/linked folder"
mkdir "$scratch/follow"
for recipe in report normalise parallel-report; do
  sed 's/^\([[:space:]]*\)find \. /\1find -L . /' "$recipes/$recipe.sh" >"$scratch/follow/$recipe.sh"
done
found() {  # the names a recipe's output tags or out/ holds, sorted
  if [ -d "$links/out" ]; then
    (cd "$links/out" && find . -type f | sort)
  else
    printf '%s' "$got" | sed -n -e 's/^\(\..*\.pcx\): M:.*/\1/p' -e 's/^\(\..*\.pcx\)\tM:.*/\1/p' | sort
  fi
}
for recipe in report normalise parallel-report; do
  [ "$recipe" != parallel-report ] || command -v parallel >/dev/null || continue
  for variant in plain follow; do
    from=$recipes
    want="./real/a.pcx"
    if [ "$variant" = follow ]; then
      from=$scratch/follow
      want=$'./linked folder/c.pcx\n./real/a.pcx\n./real/linked.pcx'
    fi
    run_recipe "$recipe" "$links"
    [ "$(found)" = "$want" ] || fail "$recipe ($variant) on links took:"$'\n'"$(found)"$'\n'"not:"$'\n'"$want"
    if [ -d "$links/out" ]; then
      for p in $(cd "$links/out" && find . -type f | tr ' ' '?'); do
        p=$(cd "$links/out" && echo $p)
        rm -f "$scratch/copy.pcx"
        (cd "$links" && vem "$p" "$scratch/copy.pcx" >/dev/null) || true
        cmp -s "$scratch/copy.pcx" "$links/out/$p" || fail "$recipe ($variant): out/$p is not vem's copy of $p"
      done
    fi
    [ ! -L "$links/out/real/linked.pcx" ] || fail "$recipe ($variant) made a link in out/"
    rm -rf "$links/out" "$links/vem.log"
  done
done
cmp -s "$samples/bands-8bit.pcx" "$links/real/a.pcx" &&
  cmp -s "$samples/offset-window-netpbm.pcx" "$scratch/elsewhere/b.pcx" &&
  cmp -s "$samples/truecolor24-netpbm.pcx" "$scratch/elsewhere/pics/c.pcx" ||
  fail "a recipe changed a file reached through a link"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "recipes run as printed and as man renders them, links skipped and followed (find -L): $(cd "$recipes" && echo *.sh)"
