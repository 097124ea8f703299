#!/usr/bin/env bash
# cpack -G ZIP makes vem-VERSION-win64.zip with, at its top and nothing else:
# vem.exe, README.txt (packaging/README-windows.txt), LICENSE.txt, the cmd
# recipe normalise.cmd, the manual as text (vem.txt, where groff was
# found) and examples\ with the samples the examples run on; each text is
# its source with CR LF line ends; vem.txt names LICENSE.txt as the
# licence. vem.exe imports no DLL beyond Windows' own.
# Under wine (in the prefix that tests/windows.sh makes), the ZIP is
# unpacked as README.txt says, into C:\vem, and README.txt's cmd commands
# run as it gives them: the PATH line, the copy of the examples into a
# folder of the user's, and the example, whose output must be
# the one shown byte for byte, the status test, and normalise.cmd by its full
# path from a folder of pictures.
set -euo pipefail
build=$1 source=$2 objdump=$3
out=$(mktemp -d)
drive_c=${WINEPREFIX:+$WINEPREFIX/drive_c}
cleanup() {
  rm -rf "$out"
  [ -z "$drive_c" ] || rm -rf "$drive_c/vem" "$drive_c/pcx" "$drive_c/pictures"
}
trap cleanup EXIT
(cd "$out" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$out" >/dev/null)
zip=$(ls "$out"/*.zip)
top=unpacked
mkdir "$out/$top"
(cd "$out/$top" && cmake -E tar xf "$zip")

declare -A texts=(
  [README.txt]=$source/packaging/README-windows.txt
  [LICENSE.txt]=$source/LICENSE
  [normalise.cmd]=$source/docs/recipes/normalise.cmd
)
[ -f "$build/vem.txt" ] && texts[vem.txt]=$build/vem-lf.txt  # rendered where groff was found
examples=(bands-8bit.pcx offset-window-netpbm.pcx)
want=$(printf '%s\n' vem.exe "${!texts[@]}" examples "${examples[@]/#/examples/}" | sort)
got=$(cd "$out/$top" && find . -mindepth 1 -printf '%P\n' | sort)
[ "$got" = "$want" ] || { echo "$(basename "$zip") holds:"; echo "$got"; echo "not:"; echo "$want"; exit 1; }
for f in "${examples[@]}"; do
  cmp -s "$source/samples/$f" "$out/$top/examples/$f" || { echo "examples/$f is not samples/$f"; exit 1; }
done
for f in "${!texts[@]}"; do
  lines=$(wc -l <"$out/$top/$f")
  [ "$lines" -gt 0 ] && [ "$(grep -c $'\r$' "$out/$top/$f")" = "$lines" ] ||
    { echo "$f: not every line ends in CR LF"; exit 1; }
  cmp -s <(tr -d '\r' <"${texts[$f]}") <(tr -d '\r' <"$out/$top/$f") ||
    { echo "$f is not ${texts[$f]#"$source/"} with CR LF line ends"; exit 1; }
done

if [ -f "$out/$top/vem.txt" ]; then
  grep -q 'LICENSE.txt' "$out/$top/vem.txt" && ! grep -q '/usr/share/doc' "$out/$top/vem.txt" ||
    { echo "vem.txt does not name LICENSE.txt as the licence"; exit 1; }
fi

dlls=$("$objdump" -p "$out/$top/vem.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort)
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | shell32.dll) ;;
    *) echo "vem.exe needs $dll, which Windows does not bring"; exit 1 ;;
  esac
done

if [ -z "$drive_c" ] || ! command -v wine >/dev/null; then
  echo "README.txt's commands not run: no wine prefix of the tests' own (tests/windows.sh makes one)"
else
  [ ! -e "$drive_c/vem" ] || { echo "C:\\vem exists already in the prefix"; exit 1; }
  mkdir "$drive_c/vem" "$drive_c/pcx" "$drive_c/pictures"
  (cd "$drive_c/vem" && cmake -E tar xf "$zip")
  readme=$(tr -d '\r' <"$drive_c/vem/README.txt")
  # "  cmd:         set PATH=C:\vem;%PATH%", the copy of the ZIP's examples
  # into C:\pcx, and the example under "C:\pcx> vem".
  set_path=$(sed -n 's/^  cmd: *\(set PATH=.*\)$/\1/p' <<<"$readme")
  copy=$(sed -n 's/^  C:\\pcx> \(copy .*\)$/\1/p' <<<"$readme")
  [ -n "$copy" ] || { echo "README.txt: no copy of the examples into C:\\pcx"; exit 1; }
  (cd "$drive_c/pcx" && wine cmd /c "$copy" </dev/null >/dev/null)
  for f in "${examples[@]}"; do
    cmp -s "$source/samples/$f" "$drive_c/pcx/$f" || { echo "README.txt's $copy did not copy $f"; exit 1; }
  done
  example=$(awk '/^  C:\\pcx> vem / { on = 1; sub(/^  C:\\pcx> /, ""); print; next }
                 on && /^$/ { exit }
                 on { print substr($0, 3) }' <<<"$readme")
  [ -n "$set_path" ] && [ -n "$example" ] || { echo "README.txt: no PATH line or no example found"; exit 1; }
  command=${example%%$'\n'*}
  shown=${example#*$'\n'}
  status=0
  (cd "$drive_c/pcx" && wine cmd /c "$set_path&$command" </dev/null >"$out/got") || status=$?
  cmp -s <(printf '%s\n' "$shown" | sed 's/$/\r/') "$out/got" ||
    { echo "README.txt's example, run as it says, prints (status $status):"; cat -A "$out/got"; echo "not:"; printf '%s\n' "$shown" | cat -A; exit 1; }
  cmp -s "$source/samples/offset-window-netpbm.pcx" "$drive_c/pcx/offset-window-netpbm.pcx" || { echo "the example changed its input"; exit 1; }
  [ -f "$drive_c/pcx/fixed.pcx" ] || { echo "the example made no fixed.pcx"; exit 1; }

  # The status test, its two lines as a script after the PATH line: "done"
  # for a good file.
  { printf '%s\r\n' "$set_path"; sed -n '/^  cmd: *vem in.pcx out.pcx$/,/^ *if %ERRORLEVEL%/p' <<<"$readme" | sed 's/^  cmd: *//; s/^ *//; s/$/\r/'; } \
    >"$drive_c/pcx/status.cmd"
  cp "$source/samples/bands-8bit.pcx" "$drive_c/pcx/in.pcx"
  said=$(cd "$drive_c/pcx" && wine cmd /c status.cmd </dev/null | tr -d '\r' | tail -n 1) || true
  [ "$said" = done ] || { echo "README.txt's status test says: $said"; cat "$drive_c/pcx/status.cmd"; exit 1; }
  cmp -s "$source/samples/bands-8bit.pcx" "$drive_c/pcx/in.pcx" || { echo "the status test changed its input"; exit 1; }

  # normalise.cmd by its full path from the pictures' folder, as README.txt
  # runs it: each line "  C:\pictures> COMMAND".
  cp "$source/samples/bands-8bit.pcx" "$drive_c/pictures/good.pcx"
  mkdir "$drive_c/pictures/sub"
  cp "$source/samples/mono1-netpbm.pcx" "$drive_c/pictures/sub/mono.pcx"
  runs=0
  while IFS= read -r command; do
    rm -rf "$drive_c/pictures/out" "$drive_c/pictures/failed.txt"
    status=0
    listed=$(cd "$drive_c/pictures" && wine cmd /c "$command" </dev/null | tr -d '\r') || status=$?
    [ -f "$drive_c/pictures/failed.txt" ] && listed=$(tr -d '\r' <"$drive_c/pictures/failed.txt")
    [ "$status" -eq 1 ] && [[ $listed == 'sub\mono.pcx: vem error : sub\mono.pcx ends inside the image data after 150 pixels' ]] &&
      [ -f "$drive_c/pictures/out/good.pcx" ] && [ -f "$drive_c/pictures/out/sub/mono.pcx" ] ||
      { echo "README.txt's $command: status $status, listed: $listed"; exit 1; }
    cmp -s "$source/samples/bands-8bit.pcx" "$drive_c/pictures/good.pcx" &&
      cmp -s "$source/samples/mono1-netpbm.pcx" "$drive_c/pictures/sub/mono.pcx" ||
      { echo "README.txt's $command changed an input"; exit 1; }
    runs=$((runs + 1))
  done < <(sed -n 's/^  C:\\pictures> //p' <<<"$readme")
  [ "$runs" -ge 1 ] || { echo "README.txt runs no normalise.cmd"; exit 1; }
  echo "README.txt's commands run under wine from C:\\vem: the example as shown, the status test, normalise.cmd ($runs ways)"
fi
echo "$(basename "$zip"), at its top:" $want "(texts in CR LF); imports" $dlls
