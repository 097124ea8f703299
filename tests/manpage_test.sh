#!/usr/bin/env bash
# The man page renders without a warning. Exit 77 (skipped) without groff.
set -euo pipefail
command -v groff >/dev/null || { echo "groff not found: skipped"; exit 77; }
warnings=$(groff -man -ww -z "$1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "renders cleanly"
