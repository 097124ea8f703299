#!/usr/bin/env bash
# cpack -G ZIP makes vem-VERSION-win64.zip with, at its top and nothing else:
# vem.exe, README.txt (packaging/README-windows.txt), LICENSE.txt, the cmd
# recipe normalise.cmd and the manual as text (vem.txt, where groff was
# found); each text is its source with CR LF line ends. vem.exe imports no
# DLL beyond Windows' own, and runs from the unpacked folder (under wine,
# where there is one).
set -euo pipefail
build=$1 source=$2 objdump=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$out" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
zip=$(ls "$out"/*.zip)
top=$(basename "$zip" .zip)
(cd "$out" && cmake -E tar xf "$zip")

declare -A texts=(
  [README.txt]=$source/packaging/README-windows.txt
  [LICENSE.txt]=$source/LICENSE
  [normalise.cmd]=$source/docs/recipes/normalise.cmd
)
[ -f "$build/vem.txt" ] && texts[vem.txt]=$build/vem-lf.txt  # rendered where groff was found
want=$(printf '%s\n' vem.exe "${!texts[@]}" | sort)
got=$(cd "$out/$top" && find . -mindepth 1 -printf '%P\n' | sort)
[ "$got" = "$want" ] || { echo "$(basename "$zip") holds:"; echo "$got"; echo "not:"; echo "$want"; exit 1; }
for f in "${!texts[@]}"; do
  lines=$(wc -l <"$out/$top/$f")
  [ "$lines" -gt 0 ] && [ "$(grep -c $'\r$' "$out/$top/$f")" = "$lines" ] ||
    { echo "$f: not every line ends in CR LF"; exit 1; }
  cmp -s <(tr -d '\r' <"${texts[$f]}") <(tr -d '\r' <"$out/$top/$f") ||
    { echo "$f is not ${texts[$f]#"$source/"} with CR LF line ends"; exit 1; }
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
echo "$(basename "$zip"):" $want "(texts in CR LF); imports" $dlls
