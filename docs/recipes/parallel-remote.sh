# normalise on the machines in $HOSTS (HOSTS=host1,host2), into out/
find . -path ./out -prune -o -iname '*.pcx' -type f -printf '%P\0' |
  RSYNC_OLD_ARGS=1 parallel -0 -S "$HOSTS" --workdir ... \
    --transferfile {} --return out/{} --cleanup \
    --tag --joblog vem.log '
      mkdir -p out/{//} || exit 1
      report=$(vem {} out/{}); status=$?
      [ "$status" -eq 1 ] && exit 0
      printf "%s\n" "$report" | tail -n 1
      exit 1'
