#!/usr/bin/env bash
# The page (web/) in headless Chromium, the browser installed here, against
# the command line: builds the WebAssembly core with emscripten (emcmake),
# then runs tests/web/web_test.js on the samples and its table of cases.
#
#   bash tests/web_test.sh [VEM]
#
# VEM is the native vem to compare with; without it one is built in
# build-web-native. The browser is $VEM_CHROMIUM, else chromium on PATH.
# Skipped, with the reason, where emscripten, node or chromium is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
for tool in emcmake node; do
  if ! command -v "$tool" >/dev/null; then
    echo "== web: SKIPPED (no $tool)"
    exit 0
  fi
done
chromium=${VEM_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
if [ -z "$chromium" ]; then
  echo "== web: SKIPPED (no chromium)"
  exit 0
fi
export VEM_CHROMIUM=$chromium
# emcc runs Debian's node modules (acorn); a node not from Debian does not
# look for them there.
export NODE_PATH=${NODE_PATH:+$NODE_PATH:}/usr/share/nodejs

echo "== web (WebAssembly core, headless Chromium)"
emcmake cmake -S . -B build-web -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-web -j "$jobs"
vem=${1:-}
if [ -z "$vem" ]; then
  cmake -S . -B build-web-native -DCMAKE_BUILD_TYPE=Release -DVEM_BUILD_TESTS=OFF >/dev/null
  cmake --build build-web-native -j "$jobs"
  vem=build-web-native/vem
fi
node tests/web/web_test.js build-web/web/page "$vem" samples
