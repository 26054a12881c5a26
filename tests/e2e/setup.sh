#!/usr/bin/env bash
# Installs puppeteer-core (the DevTools client; no browser download) into the shared npm cache folder
# that the front-end tests use too. Idempotent; prints nothing when already in place.
set -euo pipefail

PUPPETEER_VERSION=24.43.1   # the front-end tests' version; its connect() also drives Qt WebEngine 6.4
prefix=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}

installed=$(node -p "try { require('$prefix/node_modules/puppeteer-core/package.json').version } catch { '' }")
if [ "$installed" != "$PUPPETEER_VERSION" ]; then
  mkdir -p "$prefix"
  PUPPETEER_SKIP_DOWNLOAD=1 npm install --prefix "$prefix" --no-audit --no-fund --loglevel=error \
    "puppeteer-core@$PUPPETEER_VERSION" >&2
fi
echo "$prefix"
