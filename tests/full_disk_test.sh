#!/usr/bin/env bash
# Copies onto a small ext4 file system, loop-mounted. One that fits is whole
# and holds no more room than its bytes (ext4 is where vem sets room aside
# for a copy when it starts). One that does not fit fails with "Cannot
# write", leaves the old output as it was and no other file, and gives back
# every block it took. The inputs come through unchanged. Needs root,
# mkfs.ext4 (e2fsprogs) and a loop device: skipped (77) otherwise.
#
#   full_disk_test.sh VEM_BINARY [EMULATOR...]
set -euo pipefail
vem=("${@:2}" "$1")
[ "$(id -u)" = 0 ] || { echo "skipped: needs root to mount a file system"; exit 77; }
command -v mkfs.ext4 >/dev/null || { echo "skipped: no mkfs.ext4 (e2fsprogs)"; exit 77; }
scratch=$(mktemp -d)
cleanup() {
  if mountpoint -q "$scratch/mnt" 2>/dev/null; then umount "$scratch/mnt"; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
cd "$scratch"
truncate -s 16M fs.img
mkfs.ext4 -q -F -b 4096 fs.img
mkdir mnt
mount -o loop fs.img mnt 2>/dev/null || { echo "skipped: cannot loop-mount a file here"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8)))"; }
# image NAME WIDTH HEIGHT: literals of 0, then the palette; its header is
# already normalised, so its copy is the same bytes.
image() {
  {
    printf '\x0a\x05\x01\x08\x00\x00\x00\x00'
    le16 $(($2 - 1)); le16 $(($3 - 1)); le16 "$2"; le16 "$3"
    head -c 48 /dev/zero
    printf '\x00\x01'
    le16 "$2"; le16 1
    head -c 58 /dev/zero
    head -c $(($2 * $3)) /dev/zero
    printf '\x0c'
    head -c 768 /dev/zero
  } >"$1"
}
free_blocks() { sync -f mnt; stat -f -c %f mnt; }

# Fits: 4 MiB.
image small.pcx 2048 2048
sum=$(cksum <small.pcx)
out=$("${vem[@]}" small.pcx mnt/small.pcx) && status=0 || status=$?
[ "$status" = 1 ] || fail "the copy that fits: status $status, printed: $out"
cmp -s small.pcx mnt/small.pcx || fail "the copy that fits differs from its input"
held=$(($(stat -c %b mnt/small.pcx) * 512))
size=$(stat -c %s mnt/small.pcx)
[ "$held" -le $((size + 65536)) ] || fail "the copy of $size bytes holds $held bytes of room"
[ "$(cksum <small.pcx)" = "$sum" ] || fail "small.pcx changed"
rm mnt/small.pcx

# Does not fit: 24 MiB onto 16.
image large.pcx 4096 6144
sum=$(cksum <large.pcx)
printf 'old output\n' >mnt/out.pcx
before=$(free_blocks)
out=$("${vem[@]}" large.pcx mnt/out.pcx) && status=0 || status=$?
[ "$status" = 0 ] || fail "the copy that does not fit: status $status"
grep -qFx "vem error : Cannot write mnt/out.pcx" <<<"$out" || fail "no 'Cannot write' line in: $out"
[ "$(cat mnt/out.pcx)" = "old output" ] || fail "the old output was changed"
[ "$(ls -A mnt | tr '\n' ' ')" = "lost+found out.pcx " ] || fail "left in the folder: $(ls -A mnt)"
after=$(free_blocks)
[ "$after" = "$before" ] || fail "free blocks $before before the run, $after after"
[ "$(cksum <large.pcx)" = "$sum" ] || fail "large.pcx changed"

[ "$failures" = 0 ] || exit 1
echo "full disk: both copies as they should be"
