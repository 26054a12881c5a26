#!/usr/bin/env bash
# Runs the front-end behaviour tests (all, or the files given): headless Chromium with a fake host runtime.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
bash "$here/setup.sh"
cd "$here"
if (($#)); then exec node --test "$@"; fi
exec node --test ./*.test.mjs
