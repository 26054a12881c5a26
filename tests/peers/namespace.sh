#!/usr/bin/env bash
# The first process of the rig's PID namespace (run.sh starts it): lays out the network, starts Kamailio and
# coturn, runs CMD and stops everything when CMD ends.
set -u
rig="$(cd "$(dirname "$0")" && pwd)"

ip link set lo up
# liblinphone drops its transports unless the default route has a source address other than 127.0.0.1.
ip route add default dev lo src 127.0.0.2
# ICE stacks (Chromium's, linphone's) skip the loopback interface: a veth gives them host candidates.
export TESK_RIG_ALT_IP=
if [ -z "${TESK_RIG_NO_VETH:-}" ]; then
  if ip link add v0 type veth peer name v1 && ip addr add 127.0.0.2/32 dev v0 && ip link set v0 up &&
     ip link set v1 up; then
    TESK_RIG_ALT_IP=127.0.0.2
  else
    echo "tests/peers: no veth, so no second local address" >&2
  fi
fi

export SIP_DOMAIN=127.0.0.1 SIP_PROXY=127.0.0.1 SIP_UDP_PORT=5060 SIP_TCP_PORT=5060 SIP_TLS_PORT=5061 \
  SIP_WS_PORT=8080 SIP_WSS_PORT=8443 SIP_WS_URL=ws://127.0.0.1:8080 SIP_WSS_URL=wss://127.0.0.1:8443 \
  SIP_USERS="1001 1002 1003 1004" SIP_PASSWORD=secret PICKUP_PORT=25095 \
  TURN_PORT=23478 TURN_USER=test TURN_PASSWORD=test \
  STUN_URL=stun:127.0.0.1:23478 TURN_URL="turn:127.0.0.1:23478?transport=udp" \
  TESK_RIG_KAMAILIO_DIR="$TESK_RIG_WORK/kamailio"
export SIP_TLS_CERT="$TESK_RIG_KAMAILIO_DIR/cert.pem" SIP_TLS_KEY="$TESK_RIG_KAMAILIO_DIR/key.pem" \
  KAMCMD_SOCK="unix:$TESK_RIG_KAMAILIO_DIR/ctl"

cmd='' KAMAILIO_PID='' COTURN_PID=''
# Waits up to 3 s for these processes to end.
await_end() {
  for _ in $(seq 1 30); do
    local alive=0 p
    for p in "$@"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && return; sleep 0.1
  done
}
stop_all() {
  trap - EXIT INT TERM HUP
  [ -n "$cmd" ] && kill -TERM "$cmd" 2>/dev/null
  kill -TERM $KAMAILIO_PID $COTURN_PID 2>/dev/null
  await_end $KAMAILIO_PID $COTURN_PID
  # every other process of this namespace is CMD's; what outlives TERM dies with this first process
  local left; left=$(ps -e -o pid= | awk -v me=$$ '$1 != 1 && $1 != me')
  kill -TERM $left 2>/dev/null
  await_end $left
}
trap stop_all EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

KAMAILIO_PID=$(bash "$rig/kamailio/start.sh") || { echo "tests/peers: Kamailio did not start" >&2; exit 125; }
COTURN_PID=$(bash "$rig/coturn/start.sh") || { echo "tests/peers: coturn did not start" >&2; exit 125; }
export KAMAILIO_PID COTURN_PID
echo "tests/peers: Kamailio $KAMAILIO_PID, coturn $COTURN_PID, run folder $TESK_RIG_WORK" >&2

"$@" <&0 &
cmd=$!
wait "$cmd"; rc=$?
cmd=
exit "$rc"
