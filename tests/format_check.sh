#!/usr/bin/env bash
# The C and C++ sources are laid out as .clang-format says: each file that
# clang-format would change is listed with the number of its lines it would
# lay out otherwise, and the check fails if there is one. It needs clang-format 14
# (Debian 12's: other versions lay some lines out differently) and says
# SKIPPED, with the reason, without it. It changes no file; to format one,
# clang-format-14 -i FILE.
#   bash tests/format_check.sh
set -euo pipefail
cd "$(dirname "$0")/.."
tool=
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null && "$candidate" --version | grep -q ' version 14\.'; then
    tool=$candidate
    break
  fi
done
if [ -z "$tool" ]; then
  echo "== format: SKIPPED (no clang-format 14)"
  exit 0
fi

echo "== format ($tool)"
files=0 changed=0 lines=0
while IFS= read -r file; do
  files=$((files + 1))
  n=$("$tool" --style=file "$file" | diff "$file" - | grep -c '^<' || true)
  if [ "$n" -gt 0 ]; then
    echo "$file: $n lines"
    changed=$((changed + 1)) lines=$((lines + n))
  fi
done < <(find app bench fuzz io pcx tests web -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) | sort)
if [ "$changed" -gt 0 ]; then
  echo "== format: $changed of $files files are not as .clang-format lays them out ($lines lines)"
  exit 1
fi
echo "== format: all $files files as .clang-format lays them out"
