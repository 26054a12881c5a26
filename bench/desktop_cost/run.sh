#!/usr/bin/env bash
# What the desktop program costs, side by side with linphone-daemon, inside the rig:
#   bash tests/peers/run.sh bash bench/desktop_cost/run.sh build/src/app/morlind-tesk
# Prints start-up times, idle CPU before and after a call, CPU and wake-ups during a G.711 call with the
# window active and then in the background (the whole program with its web engine processes, and
# linphone-daemon on the other end of the same call) and how long an incoming call takes to show its
# caller in the popup. BENCH_IDLE_S, BENCH_CALL_S and BENCH_POPUP_CALLS shorten a trial run; BENCH_TRACE=file
# also writes a 5 s trace of the page in the call (frames, paints, timers), to open in a trace viewer;
# BENCH_TOP=n lists the n busiest threads instead of 4.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_PROGRAM=$(realpath "$1")
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
bash "$here/../../tests/frontend/setup.sh"
exec dbus-run-session -- node "$here/run.mjs"
