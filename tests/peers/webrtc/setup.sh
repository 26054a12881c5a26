#!/usr/bin/env bash
# usage: webrtc/setup.sh
# Installs the browser peer's npm packages (pinned by package.json and package-lock.json) into
# $TESK_RIG_CACHE (run.sh sets it inside the project's npm cache) and bundles JsSIP for the page there.
# Needs the npm registry, so it runs before the namespace; with the same pins a second run does nothing.
# Chromium itself is Debian's: puppeteer-core downloads no browser.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
cache=${TESK_RIG_CACHE:-${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}/webrtc-peer}
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 300 9 || { echo "webrtc/setup.sh: another setup holds $cache" >&2; exit 1; }
pins=$(cat "$here/package.json" "$here/package-lock.json" | sha256sum | cut -c1-16)
if [ -s "$cache/jssip.bundle.js" ] && [ "$(cat "$cache/.pins" 2>/dev/null)" = "$pins" ]; then
  echo "webrtc/setup.sh: $cache is up to date"
  exit 0
fi
rm -f "$cache/.pins"
cp "$here/package.json" "$here/package-lock.json" "$cache/"
cd "$cache"
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
node_modules/.bin/esbuild node_modules/jssip/lib/JsSIP.js --bundle --format=iife --global-name=JsSIP \
  --log-level=warning --outfile=jssip.bundle.js.new
mv -f jssip.bundle.js.new jssip.bundle.js
echo "$pins" >.pins
echo "webrtc/setup.sh: installed into $cache"
