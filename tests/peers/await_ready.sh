#!/usr/bin/env bash
# usage: tests/peers/await_ready.sh LOG PID SECONDS
# Waits until a peer's LOG holds its READY line; status 1 when the peer (PID) ended first or SECONDS passed.
for _ in $(seq 1 $(($3 * 10))); do
  grep -q READY "$1" 2>/dev/null && exit 0
  kill -0 "$2" 2>/dev/null || exit 1
  sleep 0.1
done
exit 1
