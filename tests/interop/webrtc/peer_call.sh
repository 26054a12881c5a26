#!/usr/bin/env bash
# A WebRTC call between webrtc_peer and one of the rig's peers, signalled through the rig's proxy.
# usage: peer_call.sh PEER_BIN chromium|linphone outgoing|incoming [--hold] [--tamper] [CHROMIUM_SWITCH...]
#   (inside tests/peers/run.sh) chromium: headless Chromium with JsSIP over WSS; linphone: linphone-daemon with ICE
#   (coturn's STUN) and DTLS-SRTP. Both sides must report a second of audio or more received and sent, each
#   holding the other's tone (ours 440 Hz; the browser's 660 Hz, linphone's 600 Hz).
#   The call ends with a BYE from the caller, checked on the other side.
#   --hold (outgoing): we put the call on hold and resume it by re-INVITEs; the far end must see both.
#   --tamper: we alter the far end's fingerprint; the call must fail on the certificate check instead.
set -u
# Outside the rig ctest shows this as skipped (the line is its SKIP_REGULAR_EXPRESSION).
[ -n "${KAMCMD_SOCK:-}" ] || { echo "NOT RUN: not inside the rig (tests/peers/run.sh)"; exit 0; }
peer_bin=$1 kind=$2 direction=$3
shift 3
ours_opts=() switches=() hold=0 tamper=0
for a in "$@"; do
  case $a in
    --hold) hold=1 ours_opts+=(--hold --seconds 8) ;;
    --tamper) tamper=1 ours_opts+=(--tamper) ;;
    *) switches+=("$a") ;;
  esac
done
far_hz=600  # linphone's tone for 1002
[ "$kind" = chromium ] && far_hz=660
ours_opts+=(--tone $far_hz)
here="$(cd "$(dirname "$0")" && pwd)"
# The logs stay in the run folder (one per check under ctest).
work="$TESK_RIG_WORK/peer_call"
mkdir -p "$work" || exit 1
for u in 1001 1002; do kamcmd -s "$KAMCMD_SOCK" ul.rm location "s:$u" >/dev/null 2>&1; done

# The far end as user 1002, answering or calling 1001.
far_end() {  # answer | call
  if [ "$kind" = chromium ]; then
    local flags=() role=(--answer --hold 14)
    for f in "${switches[@]}"; do flags+=(--chrome-flag "$f"); done
    [ "$1" = call ] && role=(--call "sip:1001@$SIP_DOMAIN" --hold 4)
    node "$TESK_RIG/webrtc/peer.mjs" --user 1002 --ws "$SIP_WSS_URL" --tone 440 --send-tone $far_hz "${role[@]}" "${flags[@]}"
  else
    local role=(--answer --seconds 30)
    [ "$1" = call ] && role=(--call "sip:1001@$SIP_DOMAIN" --hold 4)
    bash "$TESK_RIG/linphone/peer.sh" --user 1002 --enc dtls --ice 1 --webrtc "${role[@]}"
  fi
}

wait_ready() { bash "$TESK_RIG/await_ready.sh" "$1" "$2" 150; }  # FILE PID

if [ "$direction" = outgoing ]; then
  far_end answer >"$work/far.log" 2>&1 &
  far=$!
  wait_ready "$work/far.log" $far || { cat "$work/far.log"; exit 1; }
  python3 "$here/sip_call.py" call --peer "$peer_bin" --user 1001 --to 1002 --seconds 5 "${ours_opts[@]}" | tee "$work/ours.log"
  ours=${PIPESTATUS[0]}
else
  # Our side waits for the call as long as the far end may take to start on a busy machine; a far end that
  # gives up ends the wait.
  python3 "$here/sip_call.py" answer --peer "$peer_bin" --user 1001 --seconds 5 --wait 200 "${ours_opts[@]}" \
    >"$work/ours.log" 2>&1 &
  driver=$!
  wait_ready "$work/ours.log" $driver || { cat "$work/ours.log"; exit 1; }
  far_end call >"$work/far.log" 2>&1 &
  far=$!
  wait $far
  theirs=$?
  [ $theirs -eq 0 ] || kill $driver 2>/dev/null
  wait $driver
  ours=$?
  cat "$work/ours.log"
fi
[ "$direction" = incoming ] || { wait $far; theirs=$?; }
grep -E "stats|RESULT|ERROR|failed|ended" "$work/far.log"
grep -E "hold|RESULT" "$work/far.log" | grep -v stats
echo "ours=$ours $kind=$theirs"
if [ $tamper = 1 ]; then  # our side must refuse the certificate, whatever the far end thinks of the call
  grep -q "RESULT failed.*does not match the fingerprint" "$work/ours.log"
  exit
fi
[ $ours -eq 0 ] && [ $theirs -eq 0 ] || exit 1
# The hang-up: ours on outgoing calls, the far end's (a BYE our driver answers) on incoming ones.
if [ "$direction" = incoming ]; then
  ! grep -q "no BYE" "$work/ours.log" || exit 1
elif [ "$kind" = chromium ]; then
  grep -q "ended remote" "$work/far.log" || { echo "the browser did not see our BYE"; exit 1; }
fi
if [ $hold = 1 ] && [ "$kind" = chromium ]; then
  grep -q "] hold remote" "$work/far.log" && grep -q "unhold remote" "$work/far.log" || { echo "no hold/unhold seen"; exit 1; }
fi
