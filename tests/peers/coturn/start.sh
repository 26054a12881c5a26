#!/usr/bin/env bash
# usage: coturn/start.sh
# Starts coturn (STUN and TURN with one long-term user) on 127.0.0.1:$TURN_PORT in the background and prints
# its PID once it listens. Relay ports 28000-28100; loopback peers allowed. Files in $TESK_RIG_WORK/coturn.
set -u
dir="${TESK_RIG_WORK:?run inside tests/peers/run.sh}/coturn"
port=${TURN_PORT:-23478}
mkdir -p "$dir" || exit 1
turnserver -n --no-cli --no-tls --no-dtls --listening-ip 127.0.0.1 --relay-ip 127.0.0.1 \
  --listening-port "$port" --min-port 28000 --max-port 28100 --allow-loopback-peers \
  --lt-cred-mech --user "${TURN_USER:-test}:${TURN_PASSWORD:-test}" --realm loopback --userdb "$dir/turndb" \
  --log-file "$dir/turn.log" --simple-log --no-stdout-log --pidfile "$dir/turn.pid" >"$dir/turn.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || { echo "coturn/start.sh: turnserver ended, see $dir/turn.log" >&2; exit 1; }
  ss -Hlun "sport = :$port" | grep -q . && { echo "$pid"; exit 0; }
  sleep 0.1
done
echo "coturn/start.sh: turnserver not listening after 10 s, see $dir/turn.log" >&2
kill "$pid"
exit 1
