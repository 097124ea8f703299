#!/usr/bin/env bash
# cpack -G ZIP makes vem-VERSION-win64.zip with vem.exe, README.md, LICENSE
# and the manual as text at its top; vem.exe imports no DLL beyond Windows'
# own, and runs from the unpacked folder (under wine, where there is one).
set -euo pipefail
build=$1 source=$2 objdump=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
zip=$(ls "$out"/*.zip)
top=$(basename "$zip" .zip)
(cd "$out" && cmake -E tar xf "$zip")

want=(vem.exe README.md)
[ -f "$source/LICENSE" ] && want+=(LICENSE)
[ -f "$build/vem.txt" ] && want+=(vem.txt)  # rendered where groff was found
for f in "${want[@]}"; do
  [ -f "$out/$top/$f" ] || { echo "$f missing from $(basename "$zip"):"; ls -R "$out/$top"; exit 1; }
done

dlls=$("$objdump" -p "$out/$top/vem.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll) ;;
    *) echo "vem.exe needs $dll, which Windows does not bring"; exit 1 ;;
  esac
done

if command -v wine >/dev/null; then
  status=0
  usage=$(cd "$out/$top" && wine vem.exe </dev/null) || status=$?
  [ "$usage" = $'Usage ; vem  InputFile  [OutpufFile]\r' ] && [ "$status" -eq 0 ] ||
    { echo "the unpacked vem.exe does not run: status $status, printed: $usage"; exit 1; }
fi
echo "$(basename "$zip"): ${want[*]}; imports" $dlls
