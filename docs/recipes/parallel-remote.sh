# normalise on the machines in $HOSTS (HOSTS=host1,host2), into out/;
# each host needs vem on its PATH, and rsync
[ -n "${HOSTS-}" ] || { echo "HOSTS is not set: name the hosts to run on, HOSTS=host1,host2" >&2; exit 2; }
# one ssh connection a host, opened and checked before anything runs: every
# job, transfer and cleanup then goes through it, so sshd's MaxStartups is
# never reached; the connections end with the recipe
ssh=${PARALLEL_SSH:-ssh} masters=$(mktemp -d) || exit 2
through="$ssh -S $masters/%r@%n:%p -o ControlMaster=no"
trap 'for host in $(echo "$HOSTS" | tr , " "); do $through -O exit "$host" 2>/dev/null; done; rm -rf "$masters"' EXIT
trap 'exit 130' INT; trap 'exit 143' TERM HUP
for host in $(echo "$HOSTS" | tr , ' '); do
  tries=0  # a connection dropped as it opens is tried again, 3 times in all
  until $ssh -S "$masters/%r@%n:%p" -M -fN "$host" </dev/null >/dev/null && $through -O check "$host" 2>/dev/null; do
    tries=$((tries + 1)); [ "$tries" -lt 3 ] || { echo "cannot open an ssh connection to $host" >&2; exit 2; }
  done
done
mkdir -p out && touch -d '1 second ago' out/.started || exit 2
find . -path ./out -prune -o -iname '*.pcx' -type f -printf '%P\0' >out/.inputs
# 8 jobs a host, over its connection; a job whose transfer failed is run
# again, up to 3 times
RSYNC_OLD_ARGS=1 parallel -0 -a out/.inputs -S "$HOSTS" -j 8 --ssh "$through" --retries 3 \
    --workdir ... --transferfile {} --return out/{} --return out/{}.vem --cleanup --joblog vem.log '
      [ -f {} ] && mkdir -p out/{//} || exit 3
      report=$(vem {} out/{}); status=$?
      if [ "$status" -eq 1 ]; then echo ok
      else printf "vem error : %s\n" "${report#*"vem error : "}"; fi >out/{}.vem'
# each file that failed, a tab and why: vem's message, or the transfer
parallel -0 -a out/.inputs '
      note=$(cat out/{}.vem 2>/dev/null) && [ out/{}.vem -nt out/.started ] || note=
      rm -f out/{}.vem
      [ "$note" = ok ] && [ out/{} -nt out/.started ] && exit 0
      [ -n "$note" ] && [ "$note" != ok ] || note="transfer failed: no copy came back (see vem.log)"
      printf "%s\t%s\n" {} "$note"; exit 1'
failed=$?; rm -f out/.started out/.inputs; exit "$failed"
