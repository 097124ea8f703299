# every PCX file below here but out/, tagged, a log line for each
# (vem from PATH: installed, or PATH="$PWD/build:$PATH" in a checkout)
command -v vem >/dev/null || { echo "vem is not on PATH" >&2; exit 127; }
find . -path ./out -prune -o -iname '*.pcx' -type f -print0 |
  parallel -0 --tag --joblog vem.log 'vem {}; [ $? -eq 1 ]'
