# every PCX file below here into the same path under out/;
# prints "name: reason" for each file vem failed on
find . -path ./out -prune -o -iname '*.pcx' -type f -print0 |
  xargs -0 -n1 -P"$(nproc)" sh -c '
    mkdir -p "out/${1%/*}" || exit 1
    report=$(vem "$1" "out/$1"); status=$?
    [ "$status" -eq 1 ] && exit 0
    last=$(printf "%s\n" "$report" | tail -n 1)
    printf "%s: %s\n" "$1" "$last"
    exit 1' sh
