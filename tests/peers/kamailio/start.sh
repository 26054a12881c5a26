#!/usr/bin/env bash
# usage: kamailio/start.sh [KAMAILIO_SWITCHES...]        (also reads $TESK_RIG_KAMAILIO_ARGS)
# Starts the registrar and proxy in the background and prints its PID once it listens on every transport.
# Its files (certificate, key, tls.cfg, control socket, log) go to $TESK_RIG_KAMAILIO_DIR (the rig sets it to
# $TESK_RIG_WORK/kamailio; a check that restarts Kamailio has a run folder of its own). A restart keeps the
# earlier log as kamailio.N.log.
set -u
rig="$(cd "$(dirname "$0")/.." && pwd)"
dir="${TESK_RIG_KAMAILIO_DIR:-${TESK_RIG_WORK:?run inside tests/peers/run.sh}/kamailio}"
mkdir -p "$dir" && bash "$rig/kamailio/certificate.sh" "$dir" || exit 1
cat >"$dir/tls.cfg" <<TLS
[server:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
private_key = $dir/key.pem
certificate = $dir/cert.pem

[client:default]
method = TLSv1.2+
verify_certificate = no
require_certificate = no
TLS
rm -f "$dir/kamailio.pid"
if [ -s "$dir/kamailio.log" ]; then
  n=1
  while [ -e "$dir/kamailio.$n.log" ]; do n=$((n + 1)); done
  mv "$dir/kamailio.log" "$dir/kamailio.$n.log"
fi
# shellcheck disable=SC2086  # a list of switches
kamailio -f "$rig/kamailio/kamailio.cfg" -DD -E -m 64 -M 8 -Y "$dir" -P "$dir/kamailio.pid" \
  -A "CTL_SOCKET=\"unix:$dir/ctl\"" -A "TLS_CONFIG=\"$dir/tls.cfg\"" ${TESK_RIG_KAMAILIO_ARGS:-} "$@" \
  >"$dir/kamailio.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "kamailio/start.sh: Kamailio ended, see $dir/kamailio.log:" >&2
    tail -5 "$dir/kamailio.log" >&2
    exit 1
  fi
  # the secure WebSocket port opens last
  if [ -S "$dir/ctl" ] && ss -Hltn 'sport = :8443' | grep -q .; then echo "$pid"; exit 0; fi
  sleep 0.1
done
echo "kamailio/start.sh: Kamailio not listening after 10 s, see $dir/kamailio.log" >&2
kill "$pid"
exit 1
