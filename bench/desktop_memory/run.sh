#!/usr/bin/env bash
# The desktop program's memory over many calls, inside the rig:
#   bash tests/peers/run.sh bash bench/desktop_memory/run.sh build/src/app/morlind-tesk
# sipp calls the program (auto-answer on, popups on) through Kamailio, one call after the other, each held
# BENCH_HOLD_MS (default 300 ms) and hung up by the caller. Every BENCH_STEP calls (default 50) of
# BENCH_CALLS (default 300) it prints the main process's anonymous resident memory (its heap), its
# proportional share of the whole program and its threads, and at the end the growth per 100 calls after
# the first step. BENCH_POPUPS=0 turns the popups off; BENCH_MAX_HISTORY=N keeps N calls in the history
# (which grows by one entry a call up to its limit, 500 by default); BENCH_DEVTOOLS=0 lets go of the DevTools
# connection once the program is registered (what the web engine keeps for a debugger is then not counted);
# TESK_PROFILE=FILE attaches heaptrack once the program is registered and kills the program at the end, so
# that what the calls left behind shows as not freed (heaptrack_print --print-leaks FILE.zst).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_PROGRAM=$(realpath "$1")
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
bash "$here/../../tests/frontend/setup.sh"
exec dbus-run-session -- node "$here/run.mjs"
