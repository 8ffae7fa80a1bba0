#!/usr/bin/env bash
# Runs the browser tests of the web build (web.test.mjs) in Debian's
# headless Chromium, driven by puppeteer-core from npm at the version the
# committed package-lock.json names; puppeteer never downloads a browser.
#
#   tests/web/run.sh SITE RENDER
#
# SITE is the built page's folder (scripts/web: build/web/site), RENDER the
# native kravik-render. The shared MIDI files are taken from ../shared/midi
# beside the repository (SHARED_MIDI overrides); tests that need them are
# skipped without them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 2 ]; then
    echo "usage: tests/web/run.sh SITE RENDER" >&2
    exit 2
fi
site=$(cd "$1" && pwd)
render=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")

(cd "$here" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >&2)
cd "$here"
KRAVIK_WEB_SITE=$site KRAVIK_RENDER=$render SHARED_MIDI=${SHARED_MIDI:-$here/../../../shared/midi} \
    node --test web.test.mjs
