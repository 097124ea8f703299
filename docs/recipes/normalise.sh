# every PCX file below here but out/ into the same path under out/;
# prints "name: reason" for each file vem failed on
# (vem from PATH: installed, or PATH="$PWD/build:$PATH" in a checkout)
command -v vem >/dev/null || { echo "vem is not on PATH" >&2; exit 127; }
find . -path ./out -prune -o -iname '*.pcx' -type f -print0 |
  xargs -0 -n 16 -P"$(nproc)" sh -c '
    failed=0
    for f; do
      o=out/${f#./}
      [ -d "${o%/*}" ] || mkdir -p "${o%/*}" || { failed=1; continue; }
      report=$(vem "$f" "$o"); status=$?
      [ "$status" -eq 1 ] && continue
      printf "%s: vem error : %s\n" "$f" "${report#*"vem error : "}"
      failed=1
    done
    exit "$failed"' sh
