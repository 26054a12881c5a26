#!/usr/bin/env bash
# Runs quit_repeat.mjs with a name server of our own: usage quit_repeat.sh PROGRAM MODE RUNS.
# Inside the rig's namespace (root): a private mount namespace gives the system a resolv.conf that
# names slow_dns.py on 127.0.0.1, which answers after 1 s (mode slow) or never (silent, restart). The browser
# driver the rig loads is installed by tests/frontend/setup.sh beforehand (the namespace has no network).
set -euo pipefail
# Outside the rig ctest shows this as skipped (the line is its SKIP_REGULAR_EXPRESSION).
[ -n "${KAMCMD_SOCK:-}" ] || { echo "NOT RUN: not inside the rig (tests/peers/run.sh)"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "$1")
mode=$2
runs=$3
if [ -z "${QUIT_REPEAT_INNER:-}" ]; then
  export QUIT_REPEAT_INNER=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
if [ "$mode" = slow ]; then dns=(--delay 1.0 --address 127.0.0.1); else dns=(--silent); fi
python3 "$here/slow_dns.py" "${dns[@]}" >"$work/dns.out" 2>&1 &
for _ in $(seq 100); do grep -q READY "$work/dns.out" && break; sleep 0.1; done
export TESK_PROGRAM=$program
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
dbus-run-session -- node "$here/quit_repeat.mjs" "$mode" "$runs"
