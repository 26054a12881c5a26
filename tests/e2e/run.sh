#!/usr/bin/env bash
# Runs the end-to-end tests of the desktop program: usage run.sh PATH-TO-morlind-tesk
# Each run gets a private X server (Xvfb + IceWM, started by the test) and a private session bus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
prefix=$(bash "$here/setup.sh" | tail -n 1)
export TESK_NPM_PREFIX=$prefix TESK_PROGRAM=$program
exec dbus-run-session -- node --test --test-reporter=spec "$here/shell.test.mjs"
