#!/usr/bin/env bash
# The remote recipe (docs/recipes/parallel-remote.sh) against a real sshd on
# loopback, with sshd's defaults for the limits that matter here
# (MaxStartups, MaxSessions): an sshd of the test's own, on a free high
# port, with its own host key, client key and config in a scratch folder,
# run as whoever runs the test. Three host names lead to it: two plain ones
# and one that takes no upload (every job sent there fails its transfer and
# must be run again elsewhere); no host gives back the copy of one named
# file, which must be listed as a transfer failure. On a tree of some 250
# files, among them the ones vem fails on: every other copy comes back as
# vem makes it by hand, each failure is listed once with vem's whole message
# or as a transfer failure (never as vem's message), the status is the
# number listed, nothing is left on the host or in out/ but the copies, and
# no input changes; sshd accepts one connection a host name and refuses
# none, however busy the machine. A host that cannot be reached is named
# and nothing runs.
#
#   remote_recipe_test.sh VEM_BINARY SOURCE_DIR [EMULATOR...]
#
# Skips (exit 77), with the reason, where sshd, ssh, GNU parallel or rsync
# is missing, or where the user's login shell runs no command.
set -euo pipefail
vem=$1
src=$2
emulator=("${@:3}")
skip() { echo "SKIPPED: $*"; exit 77; }
sshd=$(command -v sshd || command -v /usr/sbin/sshd || true)
[ -n "$sshd" ] || skip "no sshd (Debian package openssh-server)"
for tool in ssh ssh-keygen; do
  command -v "$tool" >/dev/null || skip "no $tool (Debian package openssh-client)"
done
command -v parallel >/dev/null || skip "GNU parallel is not installed"
command -v rsync >/dev/null || skip "rsync is not installed"
user=$(id -un)
login_shell=$(getent passwd "$user" | cut -d: -f7)
[ -x "${login_shell:-/bin/sh}" ] && [[ ${login_shell:-/bin/sh} != */nologin && ${login_shell:-} != */false ]] ||
  skip "the login shell of $user ($login_shell) runs no command"

scratch=$(mktemp -d)
made_privsep=
sshd_pid=
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  [ -z "$sshd_pid" ] || wait "$sshd_pid" 2>/dev/null || true
  [ -z "$made_privsep" ] || rmdir "$made_privsep" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
# sshd run as root wants its privilege separation folder, which only a
# running system service makes: made here if missing, and removed after.
if [ "$(id -u)" -eq 0 ] && [ ! -d /run/sshd ]; then
  mkdir -m 0755 /run/sshd && made_privsep=/run/sshd
fi

mkdir "$scratch/bin" "$scratch/home" "$scratch/remote-home" "$scratch/ssh"
if ((${#emulator[@]})); then
  printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${emulator[@]}" "$vem")" >"$scratch/bin/vem"
  chmod +x "$scratch/bin/vem"
else
  ln -s "$vem" "$scratch/bin/vem"
fi
# The local side: parallel's own files under this HOME, its control sockets
# under this TMPDIR (short enough for a socket's name).
export HOME=$scratch/home TMPDIR=$scratch LC_ALL=C

keys=$scratch/ssh
ssh-keygen -q -t ed25519 -N '' -C vem-test-host -f "$keys/host_key"
ssh-keygen -q -t ed25519 -N '' -C vem-test-user -f "$keys/user_key"
cp "$keys/user_key.pub" "$keys/authorized_keys"
# The host's side: HOME, the login folder and PATH (with vem) of the
# session set by sshd, so that no file of the user's own (.bashrc, ~) is
# read or written; everything else as sshd has it by default.
cat >"$keys/sshd_config" <<EOF
ListenAddress 127.0.0.1
HostKey $keys/host_key
AuthorizedKeysFile $keys/authorized_keys
PidFile none
UsePAM no
StrictModes no
SetEnv HOME=$scratch/remote-home PATH=$scratch/bin:/usr/bin:/bin
ForceCommand cd "\$HOME" && eval "\$SSH_ORIGINAL_COMMAND"
EOF

# A free port: sshd is asked to listen on one, and says when it does (its
# log, through a FIFO, read line by line) or that it cannot.
mkfifo "$keys/log"
port=
for try in 1 2 3 4 5 6 7 8; do
  candidate=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
  "$sshd" -D -e -f "$keys/sshd_config" -p "$candidate" 2>"$keys/log" &
  sshd_pid=$!
  exec 3<"$keys/log"
  while IFS= read -r line <&3; do
    case $line in
      *"Server listening on 127.0.0.1 port $candidate"*) port=$candidate; break ;;
      *"Cannot bind any address"*) break ;;
    esac
  done
  [ -z "$port" ] || break
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  exec 3<&-
done
[ -n "$port" ] || { echo "FAIL: sshd listened on none of the ports tried"; exit 1; }
# The rest of its log, drained so that sshd never waits on it.
cat <&3 >"$keys/sshd.log" &
log_pid=$!
exec 3<&-

cat >"$keys/ssh_config" <<EOF
Host vem-unreachable
  HostName 127.0.0.1
  Port 1
  BatchMode yes
  LogLevel ERROR
Host vem-host vem-host-2 vem-no-upload
  HostName 127.0.0.1
  Port $port
  User $user
  IdentityFile $keys/user_key
  IdentitiesOnly yes
  UserKnownHostsFile $keys/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
  LogLevel ERROR
EOF
# The ssh that parallel and its rsync run. vem-no-upload refuses the
# receiving end of every upload; no host gives back lost.pcx (nor its note).
cat >"$scratch/bin/ssh-loopback" <<EOF
#!/bin/sh
case " \$* " in
  *" vem-no-upload "*"rsync --server"*)
    case "\$*" in *--sender*) ;; *) echo refused >>"$scratch/refused"; exit 255 ;; esac ;;
esac
case "\$*" in *"rsync --server --sender"*lost.pcx*) exit 255 ;; esac
exec ssh -F "$keys/ssh_config" "\$@"
EOF
chmod +x "$scratch/bin/ssh-loopback"
export PARALLEL_SSH=$scratch/bin/ssh-loopback PATH=$scratch/bin:$PATH
hello=$(ssh-loopback vem-host 'echo "$PWD"') || { echo "FAIL: ssh to the test's sshd: $hello"; cat "$keys/sshd.log"; exit 1; }
[ "$hello" = "$scratch/remote-home" ] || { echo "FAIL: the session starts in $hello"; exit 1; }

# The tree: the samples in awkward names (a newline, a tab, a leading
# dash), files vem fails on, and enough files for parallel to start many
# jobs at once.
tree=$scratch/tree
samples=$src/samples
mkdir -p "$tree/two words" "$tree/sub" "$tree/broken" "$tree/many"
cp "$samples/bands-8bit.pcx" "$tree/top.pcx"
cp "$samples/offset-window-netpbm.pcx" "$tree/two words/offset window.pcx"
cp "$samples/offset-window-netpbm.pcx" "$tree/sub/lost.pcx"
cp "$samples/palette8-pillow.pcx" "$tree/sub/new"$'\n'"line.pcx"
cp "$samples/bands-8bit.pcx" "$tree/sub/-leading dash"$'\t'"and tab.pcx"
cp "$samples/mono1-netpbm.pcx" "$tree/broken/mono.pcx"
head -c 300 "$samples/bands-8bit.pcx" >"$tree/broken/truncated.pcx"
: >"$tree/broken/empty.pcx"
i=0
for sample in "$samples"/*.pcx; do
  for n in $(seq 14); do
    cp "$sample" "$tree/many/$i-$n.pcx"
  done
  i=$((i + 1))
done
echo "not a picture" >"$tree/notes.txt"
snapshot() { (cd "$tree" && find . -path ./out -prune -o -type f ! -name vem.log -print0 | sort -z | xargs -0 sha256sum); }
before=$(snapshot)
mapfile -d '' -t inputs < <(cd "$tree" && find . -path ./out -prune -o -iname '*.pcx' -type f -printf '%P\0')

# What is expected: vem on each file by hand; a record a failure.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expected=() listed=0
mkdir "$scratch/by-hand"
for p in "${inputs[@]}"; do
  mkdir -p "$scratch/by-hand/$(dirname "$p")"
  status=0
  out=$(cd "$tree" && vem "$p" "$scratch/by-hand/$p") || status=$?
  if [ "$p" = sub/lost.pcx ]; then
    expected+=("$p"$'\t'"transfer failed: no copy came back (see vem.log)")
    listed=$((listed + 1))
  elif [ "$status" -ne 1 ]; then
    expected+=("$p"$'\t'"vem error : ${out#*"vem error : "}")
    listed=$((listed + 1))
  fi
done

# A host that cannot be reached: named, status 2, and nothing run or made
# (the connection to the other host ended).
status=0
err=$(cd "$tree" && HOSTS=vem-host,vem-unreachable sh "$src/docs/recipes/parallel-remote.sh" 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] && [[ $err == *"cannot open an ssh connection to vem-unreachable" ]] ||
  fail "an unreachable host: status $status, said: $err"
[ ! -e "$tree/out" ] && [ ! -e "$tree/vem.log" ] || fail "an unreachable host: the recipe made out/ or vem.log"

status=0
(cd "$tree" && HOSTS=vem-host,vem-host-2,vem-no-upload sh "$src/docs/recipes/parallel-remote.sh") \
  >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
got=$(<"$scratch/stdout")$'\n'
[ "$status" -eq "$listed" ] || fail "status $status, not the $listed files that failed"
for record in "${expected[@]}"; do
  [[ $'\n'$got == *$'\n'"$record"$'\n'* ]] || { fail "not listed: $record"; continue; }
  got=${got/"$record"$'\n'/}
done
[ -z "$got" ] || fail "listed beyond what failed: $got"
for p in "${inputs[@]}"; do
  if [ "$p" = sub/lost.pcx ]; then
    [ ! -e "$tree/out/$p" ] || fail "out/$p came back from no host"
  elif [ -e "$scratch/by-hand/$p" ]; then
    cmp -s "$scratch/by-hand/$p" "$tree/out/$p" || fail "out/$p is not vem's copy of $p"
  else
    [ ! -e "$tree/out/$p" ] || fail "out/$p, where vem by hand makes no copy"
  fi
done
extra=$(cd "$tree/out" && find . -type f | sed 's|^\./||' | sort | comm -23 - <(printf '%s\n' "${inputs[@]}" | sort))
[ -z "$extra" ] || fail "out/ holds more than the copies: $extra"
left=$(find "$scratch/remote-home" -mindepth 1 -path "$scratch/remote-home/.parallel" -prune -o -print)
left+=$(find "$scratch/remote-home/.parallel/tmp" -mindepth 1 2>/dev/null || true)
[ -z "$left" ] || fail "left on the host: $left"
[ "$(snapshot)" = "$before" ] || fail "an input changed"
retried=$(cat "$scratch/refused" 2>/dev/null | wc -l)
left=$(find "$scratch" -mindepth 1 -maxdepth 1 -name 'tmp.*')
[ -z "$left" ] || fail "the recipe left its connections' folder: $left"
# sshd's whole log: it ends when sshd and every connection it served have
# ended (the recipes end their own). One connection for the check above,
# one for the run with an unreachable host and one for each host name,
# whatever the load: every job, transfer and cleanup is a session of its
# host's connection.
kill "$sshd_pid"
wait "$sshd_pid" 2>/dev/null || true
sshd_pid=
wait "$log_pid"
connections=$(grep -c 'Accepted publickey' "$keys/sshd.log" || true)
[ "$connections" -eq 5 ] || fail "sshd accepted $connections connections, not 5 (one a host name a run, one for the check)"
refused=$(grep -c -i 'MaxStartups\|drop connection\|kex_exchange_identification' "$keys/sshd.log" || true)
[ "$refused" -eq 0 ] || fail "sshd refused $refused connections: $(grep -i -m3 'MaxStartups\|drop connection' "$keys/sshd.log")"
[ "$retried" -gt 0 ] || fail "no job was sent to the host that takes no upload"
if [ -s "$scratch/stderr" ]; then
  echo "-- the recipe's standard error (the transfers that failed):"
  sort "$scratch/stderr" | uniq -c | sort -rn | head -n 5
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "parallel-remote.sh against sshd on loopback (defaults), ${#inputs[@]} files on 3 host names:" \
     "every copy back, $listed failures listed, $retried jobs run again after a failed upload," \
     "$connections connections"
