#!/usr/bin/env bash
# usage: tests/peers/run.sh bash tests/peers/check.sh
# Checks the rig before the tests use it: a registration over every transport and a call through Kamailio
# with each peer (the stdlib client, sipp, linphone-daemon, the browser), and coturn's STUN and TURN.
# Names each part that fails, with its log; the exit status is the number of failed parts.
set -u
shopt -s nullglob
rig="$(cd "$(dirname "$0")" && pwd)"
logs="$TESK_RIG_WORK/check"
mkdir -p "$logs"
failed=()

# part NAME STATUS LOG...: reports one part of the rig.
part() {
  local name=$1 status=$2
  shift 2
  if [ "$status" = 0 ]; then
    echo "rig check: $name: ok"
    return
  fi
  failed+=("$name")
  echo "rig check: $name: FAILED (status $status)"
  for log in "$@"; do echo "--- $log"; tail -n 15 "$log"; done
}
forget() { kamcmd -s "$KAMCMD_SOCK" ul.rm location "s:$1" >/dev/null 2>&1; }
ready() { bash "$rig/await_ready.sh" "$1" "$2" 60; }
ua() { timeout 40 python3 "$rig/ua" "$@"; }

for transport in udp tcp tls ws wss; do
  ua register --user 1001 --transport "$transport" >"$logs/register-$transport.log" 2>&1
  part "Kamailio: REGISTER over $transport" $? "$logs/register-$transport.log"
done

ua answer --user 1002 --transport wss --wait 20 >"$logs/ua-answer.log" 2>&1 &
answerer=$!
ready "$logs/ua-answer.log" $answerer
ua call --user 1001 --to 1002 --hold 0.5 >"$logs/ua-call.log" 2>&1
caller=$?
wait $answerer
part "Kamailio: a call from udp to wss (stdlib client)" $((caller + $?)) "$logs/ua-call.log" "$logs/ua-answer.log"

turnutils_stunclient -p "$TURN_PORT" 127.0.0.1 >"$logs/stun.log" 2>&1
part "coturn: STUN binding" $? "$logs/stun.log"

sipp_dir="$TESK_RIG_WORK/sipp"
bash "$rig/sipp/run.sh" uas_rtp -mi 127.0.0.1 -p 25070 -mp 26000 -m 1 -timeout 30s >"$logs/sipp-uas.log" 2>&1 &
answerer=$!
bash "$rig/sipp/run.sh" reg_client -set user 1002 -set cport 25070 -au 1002 -ap "$SIP_PASSWORD" \
  "$SIP_PROXY:$SIP_UDP_PORT" -p 25071 -m 1 -timeout 8s >"$logs/sipp-register.log" 2>&1
registered=$?
bash "$rig/sipp/run.sh" uac_call -s 1002 -set from 1001 -au 1001 -ap "$SIP_PASSWORD" "$SIP_PROXY:$SIP_UDP_PORT" \
  -mi 127.0.0.1 -p 25080 -mp 26100 -m 1 -timeout 30s -trace_err >"$logs/sipp-uac.log" 2>&1
caller=$?
wait $answerer
part "sipp: register, then a call with hold, resume, INFO" $((registered + caller + $?)) "$logs/sipp-register.log" \
  "$logs/sipp-uac.log" "$logs/sipp-uas.log" "$sipp_dir"/uac_call_*_errors.log
forget 1002

timeout 120 bash "$rig/linphone/peer.sh" --user 1003 --answer --seconds 100 >"$logs/linphone-answer.log" 2>&1 &
answerer=$!
ready "$logs/linphone-answer.log" $answerer
timeout 120 bash "$rig/linphone/peer.sh" --user 1002 --call "sip:1003@$SIP_DOMAIN" --hold 3 --dtmf 1 --seconds 90 \
  >"$logs/linphone-call.log" 2>&1
caller=$?
wait $answerer
part "linphone-daemon: register, then a call with audio both ways" $((caller + $?)) "$logs/linphone-call.log" \
  "$logs/linphone-answer.log"
forget 1002
forget 1003

# A far end's time counts from READY, not from its start: one given less than its start-up takes registers,
# says READY and waits out its time (no call comes: "no call answered").
timeout 200 bash "$rig/linphone/peer.sh" --user 1004 --answer --seconds 0.2 >"$logs/linphone-from-ready.log" 2>&1
grep -q READY "$logs/linphone-from-ready.log" && grep -q "no call answered" "$logs/linphone-from-ready.log"
part "linphone-daemon: its time counts from READY" $? "$logs/linphone-from-ready.log"
forget 1004

# Two browsers over WebSocket and secure WebSocket, the media through coturn's relay.
timeout 90 node "$rig/webrtc/peer.mjs" --user 1002 --answer --ws "$SIP_WSS_URL" --turn --wait 60 --hold 12 \
  >"$logs/browser-answer.log" 2>&1 &
answerer=$!
ready "$logs/browser-answer.log" $answerer
timeout 90 node "$rig/webrtc/peer.mjs" --user 1001 --call "sip:1002@$SIP_DOMAIN" --ws "$SIP_WS_URL" --turn --hold 3 \
  >"$logs/browser-call.log" 2>&1
caller=$?
wait $answerer
part "browser (Chromium, JsSIP): register, then a call relayed by TURN" $((caller + $?)) "$logs/browser-call.log" \
  "$logs/browser-answer.log"

if [ ${#failed[@]} -gt 0 ]; then
  echo "rig check: these parts of the rig do not work: ${failed[*]}" >&2
else
  echo "rig check: every part works"
fi
exit ${#failed[@]}
