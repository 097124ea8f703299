# every PCX file below here but out/, each line tagged with its name
# (vem from PATH: installed, or PATH="$PWD/build:$PATH" in a checkout)
command -v vem >/dev/null || { echo "vem is not on PATH" >&2; exit 127; }
find . -path ./out -prune -o -iname '*.pcx' -type f -print0 |
  xargs -0 -n 16 -P"$(nproc)" sh -c '
    failed=0
    nl=$(printf "\n_"); nl=${nl%_}
    for f; do
      report=$(vem "$f"); status=$?
      tagged=
      while line=${report%%"$nl"*}; tagged="$tagged$f: $line$nl"
            [ "$line" != "$report" ]; do
        report=${report#*"$nl"}
      done
      printf "%s" "$tagged"
      [ "$status" -eq 1 ] || failed=1
    done
    exit "$failed"' sh
