# normalise on the machines in $HOSTS (HOSTS=host1,host2), into out/;
# each host needs vem on its PATH, and rsync
[ -n "${HOSTS-}" ] || { echo "HOSTS is not set: name the hosts to run on, HOSTS=host1,host2" >&2; exit 2; }
find . -path ./out -prune -o -iname '*.pcx' -type f -printf '%P\0' |
  RSYNC_OLD_ARGS=1 parallel -0 -S "$HOSTS" --workdir ... \
    --transferfile {} --return out/{} --cleanup --joblog vem.log '
      mkdir -p out/{//} || exit 1
      report=$(vem {} out/{}); status=$?
      [ "$status" -eq 1 ] && exit 0
      printf "%s\tvem error : %s\n" {} "${report#*"vem error : "}"
      exit 1'
