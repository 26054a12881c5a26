#!/usr/bin/env bash
# usage: tests/peers/run.sh CMD [ARGS...]       (as root; --help lists what CMD gets)
# Runs CMD beside real SIP peers in private network and PID namespaces: loopback only, so nothing leaves the
# machine. Kamailio and coturn run for the whole of CMD; everything started inside stops when CMD ends or this
# script is interrupted. The exit status is CMD's.
set -u
rig="$(cd "$(dirname "$0")" && pwd)"

usage() {
  cat <<EOF_USAGE
usage: tests/peers/run.sh CMD [ARGS...]
Options by environment:
  TESK_RIG_WORK          run folder (default: a new mktemp -d)
  TESK_NPM_PREFIX        the project's npm cache; the browser peer's packages go to its webrtc-peer/
  TESK_RIG_KAMAILIO_ARGS extra Kamailio switches: "-A NO_INVITE_AUTH" (no 407), "-A MULTI_CONTACT" (forking)
  TESK_RIG_NO_VETH=1     no second local address
CMD gets:
  TESK_RIG TESK_RIG_WORK TESK_RIG_CACHE  the rig's folder, the run folder, the browser peer's npm folder
  SIP_DOMAIN=127.0.0.1 SIP_PROXY=127.0.0.1 (Kamailio also on [::1] for udp, tcp, tls)
  SIP_UDP_PORT=5060 SIP_TCP_PORT=5060 SIP_TLS_PORT=5061 SIP_WS_PORT=8080 SIP_WSS_PORT=8443
  SIP_WS_URL=ws://127.0.0.1:8080 SIP_WSS_URL=wss://127.0.0.1:8443
  SIP_USERS="1001 1002 1003 1004" SIP_PASSWORD=secret   (digest realm 127.0.0.1; REGISTER 401, INVITE 407)
  SIP_TLS_CERT SIP_TLS_KEY   the server's certificate (made at start) and key; the certificate is its own authority
  PICKUP_PORT=25095          INVITEs to *8 and **EXT go to 127.0.0.1:PICKUP_PORT (sipp/call_pickup.xml)
  STUN_URL TURN_URL TURN_PORT=23478 TURN_USER=test TURN_PASSWORD=test   coturn, relay ports 28000-28100
  TESK_RIG_ALT_IP=127.0.0.2  second local address (veth v0), empty without it
  KAMCMD_SOCK                kamcmd -s "\$KAMCMD_SOCK" ul.dump   |   ul.rm location s:1002
  TESK_RIG_KAMAILIO_DIR      Kamailio's files: its log kamailio.log (earlier ones kamailio.N.log), control socket
  KAMAILIO_PID COTURN_PID
EOF_USAGE
}

case "${1:-}" in -h|--help) usage; exit 0;; "") usage >&2; exit 2;; esac
[ "$(id -u)" = 0 ] || { echo "tests/peers/run.sh: needs root (it makes namespaces)" >&2; exit 2; }
export TESK_RIG="$rig"
export TESK_RIG_WORK="${TESK_RIG_WORK:-$(mktemp -d -t tesk-rig.XXXXXX)}"
export TESK_RIG_CACHE="${TESK_NPM_PREFIX:-$HOME/.cache/tesk-npm}/webrtc-peer"
mkdir -p "$TESK_RIG_WORK" || exit 2

# The namespace has no way out, so the browser peer's packages are installed here.
if ! bash "$rig/webrtc/setup.sh" >"$TESK_RIG_WORK/webrtc-setup.log" 2>&1; then
  echo "tests/peers/run.sh: the browser peer's npm install failed (see $TESK_RIG_WORK/webrtc-setup.log)" >&2
fi

unshare --net --pid --fork --kill-child --mount-proc bash "$rig/namespace.sh" "$@" <&0 &
outer=$!
stop() {  # the namespace's first process cleans up on TERM; the kernel ends the rest with it
  trap '' INT TERM HUP
  local first; first=$(ps -o pid= --ppid "$outer" 2>/dev/null | head -1)
  [ -n "$first" ] && kill -TERM "$first" 2>/dev/null
  for _ in $(seq 1 60); do kill -0 "$outer" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$outer" 2>/dev/null
}
trap stop INT TERM HUP
wait "$outer"; rc=$?
while kill -0 "$outer" 2>/dev/null; do wait "$outer"; rc=$?; done
exit "$rc"
