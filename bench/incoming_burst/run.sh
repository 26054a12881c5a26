#!/bin/bash
# Floods the phone core's contact with INVITEs (sipp) and prints the driver's thread count, RSS and
# `incoming` events before, during and after, with the per-user process limit of a loaded desktop.
#   bash tests/peers/run.sh bash bench/incoming_burst/run.sh build/bench/incoming_burst/incoming_burst
set -euo pipefail
driver=$(realpath "$1")
calls=${CALLS:-2000}
rate=${RATE:-100}
user=${BURST_USER:-nobody}
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
chmod 755 "$work"
cp "$driver" "$work/driver"
trap 'rm -rf "$work"' EXIT

# The driver runs unprivileged, so that the process limit applies to it.
setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups \
  bash -c "ulimit -u 700; echo \"ulimit -u: \$(ulimit -u) user: \$(id -un)\"; exec $work/driver $(( calls / rate + 25 ))" \
  >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 100); do grep -q '^contact ' "$work/out" && break; sleep 0.1; done
port=$(awk '/^contact /{print $2}' "$work/out")
echo "driver pid $pid, contact port $port"
sippStatus=0
(cd "$work" && sipp 127.0.0.1:"$port" -sf "$here/uac_burst.xml" -i 127.0.0.1 -m "$calls" -r "$rate" -l 400 \
  -timeout $(( calls / rate + 20 ))s -trace_screen >/dev/null 2>&1) || sippStatus=$?
status=0
wait "$pid" || status=$?
cat "$work/out"
echo "driver exit status $status"
echo "errors and warnings written: $(wc -l <"$work/err")"
grep -c 'muitas chamadas tocando' "$work/err" | sed 's/^/ringing-bound records: /' || true
grep -c 'handlers busy' "$work/err" | sed 's/^/busy records: /' || true
echo "sipp exit status $sippStatus"
grep -h -E 'INVITE|486|480|503|500|Successful call|Failed call' "$work"/*_screen.log 2>/dev/null | tail -20 || true
exit "$status"
