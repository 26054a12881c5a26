#!/usr/bin/env bash
# start FILE: starts the shared browser of the page tests in the background and waits until FILE tells where
# to connect. stop FILE: ends it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TESK_NPM_PREFIX=${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}
action=$1 file=$2
pid_file=$file.pid
if [ -f "$pid_file" ]; then kill "$(cat "$pid_file")" 2>/dev/null || true; rm -f "$pid_file"; fi
[ "$action" = stop ] && exit 0
rm -f "$file"
bash "$here/setup.sh"
setsid node "$here/browser-server.mjs" "$file" >"$file.log" 2>&1 </dev/null &
echo $! >"$pid_file"
for _ in $(seq 600); do
  [ -s "$file" ] && exit 0
  kill -0 "$(cat "$pid_file")" 2>/dev/null || break
  sleep 0.2
done
echo "the shared browser did not start:" >&2
cat "$file.log" >&2
exit 1
