#!/usr/bin/env bash
# Runs the front-end behaviour tests (all, or the files given): headless Chromium with a fake host runtime.
# Run by hand, the files share one browser, as under ctest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
bash "$here/setup.sh"
cd "$here"
if [ -z "${TESK_BROWSER_ENDPOINT_FILE:-}" ]; then
  export TESK_BROWSER_ENDPOINT_FILE=$(mktemp -d)/browser-endpoint
  trap 'bash "$here/browser.sh" stop "$TESK_BROWSER_ENDPOINT_FILE"; rm -rf "$(dirname "$TESK_BROWSER_ENDPOINT_FILE")"' EXIT
  bash "$here/browser.sh" start "$TESK_BROWSER_ENDPOINT_FILE"
fi
if (($#)); then node --test "$@"; else node --test ./*.test.mjs; fi
