#!/usr/bin/env bash
# Every example of vem's output that the documents show is what vem prints,
# byte for byte: the README's and docs/*.md's code blocks that begin with
# "$ vem", the man page's (its source, roff escapes undone: a terminal shows
# no blank at a line's end, which the page's first report line has), and the
# one of the Windows README (packaging/README-windows.txt, indented two
# blanks). Each example's commands run in a scratch folder, one shell an
# example, and what they print, with each "$ command" line before it, must be
# the example. The README and docs/ are read in a checkout, so their
# examples have samples/ there; the manual and the Windows README are read
# where vem is installed, so theirs have only the files shipped for them
# (EXAMPLE_FILES, the build's list, which the install puts in
# share/doc/vem/examples and the ZIP in examples\: tests/install_test.sh,
# package_test.sh and zip_package_test.sh check it), copied as the manual
# says. The files must come through unchanged.
#
#   examples_test.sh VEM_BINARY SOURCE_DIR EXAMPLE_FILES [EMULATOR...]
#
# EXAMPLE_FILES: the shipped files' paths in the source, separated by ';'.
set -euo pipefail
vem=$1
src=$2
emulator=("${@:4}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
shipped=$scratch/examples
mkdir "$shipped"
IFS=';' read -r -a example_files <<<"$3"
for f in "${example_files[@]}"; do cp "$src/$f" "$shipped/"; done
mkdir "$scratch/bin"
printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${emulator[@]}" "$vem")" >"$scratch/bin/vem"
chmod +x "$scratch/bin/vem"
export PATH="$scratch/bin:$PATH" LC_ALL=C
failures=0 examples=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# check WHERE checkout|installed: the example in $scratch/example, run as a
# transcript in a folder holding samples/ (a checkout), or the shipped
# examples' files (copied from where they are installed).
check() {
  local line script="" work=$scratch/work from=$src/samples into=samples sample
  [ "$2" = checkout ] || from=$shipped into=.
  rm -rf "$work" && mkdir "$work" && mkdir -p "$work/$into" && cp "$from"/*.pcx "$work/$into/"
  while IFS= read -r line; do
    [[ $line == '$ '* ]] || continue
    # The shown command, then the command, with the status of the one before.
    script+="s=\$?; printf '%s\n' $(printf '%q' "$line"); (exit \$s); ${line#'$ '}"$'\n'
  done <"$scratch/example"
  (cd "$work" && sh -c "$script") >"$scratch/got" 2>&1 || true
  cmp -s "$scratch/example" "$scratch/got" ||
    fail "$1 shows:"$'\n'"$(cat -A "$scratch/example")"$'\n'"vem prints:"$'\n'"$(cat -A "$scratch/got")"
  for sample in "$from"/*.pcx; do
    cmp -s "$sample" "$work/$into/${sample##*/}" || fail "$1 changed ${sample##*/}"
  done
  examples=$((examples + 1))
}

# Markdown: code blocks whose first line begins with "$ vem".
for page in "$src/README.md" "$src"/docs/*.md; do
  n=0
  while IFS= read -r -d $'\036' block; do
    n=$((n + 1))
    printf '%s\n' "$block" >"$scratch/example"
    check "${page#"$src/"} (example $n)" checkout
  done < <(awk '/^```/ { if (on) { printf "%s", text "\036"; on = 0 } else { on = 1; text = ""; first = 1 }; next }
                on && first && !/^\$ vem/ { on = 0 }
                on { text = text (text == "" ? "" : "\n") $0; first = 0 }' "$page")
done

# The man page: no-fill blocks that begin with "$ vem".
n=0
while IFS= read -r -d $'\036' block; do
  n=$((n + 1))
  printf '%s\n' "$block" >"$scratch/example"
  check "docs/vem.1 (example $n)" installed
done < <(awk '/^\.fi$/ { if (on) printf "%s", text "\036"; on = 0 }
              on { text = text (text == "" ? "" : "\n") $0 }
              /^\.nf$/ { getline; if (/^\$ vem/) { on = 1; text = $0 } }' "$src/docs/vem.1" |
         sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\ / /g' -e 's/\\&//g' -e 's/\\e/\\/g')

# The Windows README: "  C:\pcx> vem ..." and the lines under it up to a
# blank line, the two blanks of indentation taken off, run here as "$ vem".
n=0
while IFS= read -r -d $'\036' block; do
  n=$((n + 1))
  printf '%s\n' "$block" >"$scratch/example"
  check "packaging/README-windows.txt (example $n)" installed
done < <(tr -d '\r' <"$src/packaging/README-windows.txt" |
         awk '/^  C:\\[^>]*> vem / { on = 1; sub(/^  C:\\[^>]*> /, "$ "); text = $0; next }
              on && /^$/ { printf "%s", text "\036"; on = 0 }
              on { text = text "\n" substr($0, 3) }')

[ "$examples" -ge 4 ] || fail "only $examples examples found: the extraction no longer matches the documents"
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "$examples examples, each what vem prints"
