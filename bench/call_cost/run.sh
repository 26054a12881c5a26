#!/bin/bash
# The cost of one G.711 call: the phone core (call_cost_driver) and linphone-daemon side by side in the same
# call, measured over the same window: CPU-seconds per call minute, wake-ups per second (voluntary and
# involuntary context switches of all threads) and our figure over linphone-daemon's.
# Run inside the rig:  bash tests/peers/run.sh bash bench/call_cost/run.sh [build] [seconds] [runs]
# With RECORD=1 in the environment the phone core records each call (into a temporary folder); unset, empty or
# RECORD=0, it does not.
set -u
BUILD=${1:-build}
SECONDS_IN_CALL=${2:-60}
RUNS=${3:-3}
DRIVER="$BUILD/bench/call_cost/call_cost_driver"
[ -x "$DRIVER" ] || { echo "no $DRIVER (build the call_cost_driver target)"; exit 2; }
[ -n "${KAMCMD_SOCK:-}" ] || { echo "run inside the rig (tests/peers/run.sh)"; exit 2; }
WINDOW=$((SECONDS_IN_CALL - 8))
WORK=$(mktemp -d)

# Samples both processes at the same moments, WINDOW seconds apart, and prints the figures of one run.
measure() {
  python3 - "$@" <<'PY'
import os, sys, time
run, window, ours, theirs = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]

def threads(pid):
    """Context switches of each of the process's threads, by thread id."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass
    return counts

def cpu(pid):
    """CPU seconds of the process, its ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

# A thread's counts go with it when it ends, so they are summed as each thread's growth between samples taken
# every 100 ms (a thread that starts in the window counts from 0): an ended thread loses at most its last 100 ms.
# A call that ends early (a busy machine that started this late) ends the window with its last sample.
c0 = {p: cpu(p) for p in (ours, theirs)}
last = {p: threads(p) for p in (ours, theirs)}
woke = {ours: 0, theirs: 0}
c1, t0 = dict(c0), time.monotonic()
t1 = t0
while t1 - t0 < window:
    time.sleep(0.1)
    try:
        now = {p: threads(p) for p in (ours, theirs)}
        c = {p: cpu(p) for p in (ours, theirs)}
    except FileNotFoundError:
        break
    for p in (ours, theirs):
        woke[p] += sum(n - last[p].get(tid, 0) for tid, n in now[p].items())
    last, c1, t1 = now, c, time.monotonic()
if t1 - t0 < window / 2:
    sys.exit(f"run {run}: the call ended {t1 - t0:.0f} s into the window")
span = t1 - t0
our_cpu, lin_cpu = (c1[ours] - c0[ours]) * 60 / span, (c1[theirs] - c0[theirs]) * 60 / span
our_wake, lin_wake = woke[ours] / span, woke[theirs] / span
ratio = lambda a, b: f"{a / b:.2f}" if b > 0 else "n/a"
print(f"run {run}{' (recording)' if os.environ.get('RECORD', '0') not in ('', '0') else ''} ({span:.0f} s window): CPU-s per call minute: phone core {our_cpu:.3f}, "
      f"linphone-daemon {lin_cpu:.3f}, ratio {ratio(our_cpu, lin_cpu)}; wake-ups/s: phone core {our_wake:.0f}, "
      f"linphone-daemon {lin_wake:.0f}, ratio {ratio(our_wake, lin_wake)}")
PY
}

for run in $(seq 1 "$RUNS"); do
  kamcmd -s "$KAMCMD_SOCK" ul.rm location s:1002 >/dev/null 2>&1
  bash "$TESK_RIG/linphone/peer.sh" --user 1002 --answer --seconds $((SECONDS_IN_CALL + 40)) >"$WORK/peer.$run" 2>&1 &
  PEER=$!
  for _ in $(seq 1 300); do grep -q READY "$WORK/peer.$run" && break; sleep 0.1; done
  RECORDING=()
  [ "${RECORD:-0}" != 0 ] && RECORDING=("$WORK/recordings")
  "$DRIVER" 1001 "${SIP_PASSWORD:-secret}" "${SIP_DOMAIN:-127.0.0.1}" 1002 "$SECONDS_IN_CALL" "${RECORDING[@]}" \
    >"$WORK/driver.$run" 2>&1 &
  DRIVER_PID=$!
  for _ in $(seq 1 300); do grep -q CONNECTED "$WORK/driver.$run" && break; sleep 0.1; done
  # the daemon that answers, not a short-lived process it forks during the call
  LINPHONE_PID=$(pgrep -o linphone-daemon)
  if ! grep -q CONNECTED "$WORK/driver.$run" || [ -z "$LINPHONE_PID" ]; then
    echo "run $run: no call"; cat "$WORK/driver.$run"; kill "$DRIVER_PID" "$PEER" 2>/dev/null; wait; continue
  fi
  sleep 2
  measure "$run" "$WINDOW" "$DRIVER_PID" "$LINPHONE_PID"
  wait "$DRIVER_PID"
  # The peer ends after its call; the next run must not find this run's daemon.
  for _ in $(seq 1 200); do kill -0 "$PEER" 2>/dev/null || break; sleep 0.1; done
  kill "$PEER" 2>/dev/null
  wait "$PEER" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$LINPHONE_PID" 2>/dev/null || break; sleep 0.1; done
done
[ -n "${KEEP_OUTPUT:-}" ] && tail -n 5 "$WORK"/*
rm -rf "$WORK"
