#!/usr/bin/env bash
# Runs end-to-end tests of the desktop program: usage run.sh PATH-TO-morlind-tesk [TEST-FILE...]
# (default shell.test.mjs). Each run gets a private X server (Xvfb + IceWM, started by the test) and
# a private session bus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_PROGRAM=$(realpath "$1")
shift
tests=("$@")
((${#tests[@]})) || tests=(shell.test.mjs)
# The same DevTools client as the front-end tests; its connect() also drives Qt WebEngine 6.4.
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
bash "$here/../frontend/setup.sh"
exec dbus-run-session -- node --test --test-reporter=spec "${tests[@]/#/$here/}"
