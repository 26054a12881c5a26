#!/usr/bin/env bash
# Installs the browser driver for the front-end tests into a cache folder (no browser download:
# the tests drive Debian's /usr/bin/chromium). Idempotent; prints nothing when already in place.
set -euo pipefail

PUPPETEER_VERSION=24.43.1   # supports Node.js 18 and 20 and drives Chromium 156
prefix=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}

installed=$(node -p "try { require('$prefix/node_modules/puppeteer-core/package.json').version } catch { '' }")
if [ "$installed" != "$PUPPETEER_VERSION" ]; then
  mkdir -p "$prefix"
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
    "puppeteer-core@$PUPPETEER_VERSION" >&2
fi

if [ ! -x "${TESK_CHROMIUM:-/usr/bin/chromium}" ]; then
  echo "Chromium is missing at ${TESK_CHROMIUM:-/usr/bin/chromium} (scripts/bootstrap installs it)" >&2
  exit 1
fi
