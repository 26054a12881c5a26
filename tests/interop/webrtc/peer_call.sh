#!/usr/bin/env bash
# A WebRTC call between webrtc_peer and one of the kit's peers, signalled through the kit's proxy.
# usage: peer_call.sh PEER_BIN chromium|linphone outgoing|incoming [CHROMIUM_SWITCH...]   (inside netns_run.sh)
#   chromium: headless Chromium with JsSIP over WSS; linphone: linphone-daemon with ICE and DTLS-SRTP.
# Both sides must report audio received and sent.
set -u
peer_bin=$1 kind=$2 direction=$3
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
for u in 1001 1002; do kamcmd -s "$KAMCMD_SOCK" ul.rm location "s:$u" >/dev/null 2>&1; done

# The far end as user 1002, answering or calling 1001.
far_end() {  # answer | call
  if [ "$kind" = chromium ]; then
    local flags=() role=(--answer --hold 8)
    for f in "${switches[@]}"; do flags+=(--chrome-flag "$f"); done
    [ "$1" = call ] && role=(--call "sip:1001@$SIP_DOMAIN" --hold 4)
    node "$PEERS_KIT/webrtc/peer.mjs" --user 1002 --ws "$SIP_WSS_URL" "${role[@]}" "${flags[@]}"
  else
    local role=(--answer --seconds 30)
    [ "$1" = call ] && role=(--call "sip:1001@$SIP_DOMAIN" --hold 4)
    bash "$PEERS_KIT/linphone/peer.sh" --user 1002 --enc dtls --ice 1 --webrtc "${role[@]}"
  fi
}
switches=("$@")

wait_ready() {  # FILE PID
  for _ in $(seq 1 160); do
    grep -q READY "$1" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.25
  done
  return 1
}

if [ "$direction" = outgoing ]; then
  far_end answer >"$work/far.log" 2>&1 &
  far=$!
  wait_ready "$work/far.log" $far || { cat "$work/far.log"; exit 1; }
  python3 "$here/sip_call.py" call --peer "$peer_bin" --user 1001 --to 1002 --seconds 5
  ours=$?
else
  python3 "$here/sip_call.py" answer --peer "$peer_bin" --user 1001 --seconds 5 >"$work/ours.log" 2>&1 &
  driver=$!
  wait_ready "$work/ours.log" $driver || { cat "$work/ours.log"; exit 1; }
  far_end call >"$work/far.log" 2>&1 &
  far=$!
  wait $driver
  ours=$?
  cat "$work/ours.log"
fi
wait $far
theirs=$?
grep -E "stats|RESULT|ERROR|failed|ended" "$work/far.log"
echo "ours=$ours $kind=$theirs"
[ $ours -eq 0 ] && [ $theirs -eq 0 ]
