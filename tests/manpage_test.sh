#!/usr/bin/env bash
# The man page names the build's version in its title line and renders
# without a warning. Exit 77 (skipped) without groff.
#   manpage_test.sh MAN_PAGE VERSION
set -euo pipefail
title=$(head -n 1 "$1")
[[ $title == '.TH VEM 1 "'*'" "vem '"$2"'" '* ]] ||
  { echo "the title line names another version than $2: $title"; exit 1; }
command -v groff >/dev/null || { echo "groff not found: skipped"; exit 77; }
warnings=$(groff -man -ww -z "$1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
echo "renders cleanly"
