# every PCX file below here, each line tagged with its file's name
find . -iname '*.pcx' -type f -print0 |
  xargs -0 -n1 -P"$(nproc)" sh -c '
    report=$(vem "$1"); status=$?
    printf "%s\n" "$report" | while IFS= read -r line; do
      printf "%s: %s\n" "$1" "$line"
    done
    [ "$status" -eq 1 ]' sh
