#!/usr/bin/env bash
# usage: linphone/peer.sh --user U (--answer | --call URI) [--transport udp|tcp|tls] [--enc none|srtp|dtls]
#          [--ice 0|1] [--webrtc] [--seconds S] [--hold S] [--dtmf DIGITS] [--calls N]
#          [--sip-port N] [--rtp-base N] [--tone-hz F]
# A linphone-daemon far end registered at the rig's Kamailio as U, G.711 only.
#   --answer     answers calls until N (--calls, default 1) have ended or S seconds (--seconds, default 30) passed
#                since READY (the start-up has a limit of its own)
#   --call URI   calls URI, sends DTMF (RFC 4733) 1 s in, hangs up after --hold S (default 5)
#   --webrtc     rtcp-mux and AVPF, to talk to a browser (with --enc dtls --ice 1)
# Plays a tone into each call (default 400 + 100 * (U mod 10) Hz). Prints "READY registered" once registered
# and last "RESULT ok|failed ... rx=.. tx=.. enc=.."; exit 0 when audio arrived.
# Files in $TESK_RIG_WORK/linphone/U: U.rc, U.log (liblinphone's log), U.out (the daemon dialogue), home/.
set -u
rig="$(cd "$(dirname "$0")/.." && pwd)"
usage() { sed -n '2,12s/^# \{0,1\}//p' "$0" >&2; exit 2; }
user='' transport=udp encryption=none ice=0 webrtc=0 sip_port='' rtp_base='' hz=''
driver_args=()
while [ $# -gt 0 ]; do
  case $1 in
    --user) user=$2; shift 2;;
    --transport) transport=$2; shift 2;;
    --enc) encryption=$2; shift 2;;
    --ice) ice=$2; shift 2;;
    --webrtc) webrtc=1; shift;;
    --sip-port) sip_port=$2; shift 2;;
    --rtp-base) rtp_base=$2; shift 2;;
    --tone-hz) hz=$2; shift 2;;
    -h|--help) usage;;
    *) driver_args+=("$1"); shift;;
  esac
done
[[ $user =~ ^[0-9]+$ ]] || usage
# Ports by user, so that peers of one check never collide: 1002 -> SIP 25020, RTP 27400-27499.
sip_port=${sip_port:-$((25000 + user % 100 * 10))}
rtp_base=${rtp_base:-$((27000 + user % 10 * 200))}
hz=${hz:-$((400 + user % 10 * 100))}
work=${TESK_RIG_WORK:?run inside tests/peers/run.sh}
dir="$work/linphone/$user"
# liblinphone keeps its DTLS identity under HOME; without these folders DTLS-SRTP calls fail.
mkdir -p "$dir/home/.local/share/linphone" "$dir/home/.config/pulse" "$dir/home/.cache" || exit 2
export HOME="$dir/home"
# No sound server runs for the peer: libpulse must not fork one off the daemon at each call.
echo "autospawn = no" >"$HOME/.config/pulse/client.conf"
bash "$rig/linphone/linphonerc.sh" "$user" "$sip_port" "$rtp_base" "$transport" "$encryption" "$ice" "$webrtc" \
  "$dir" >"$dir/$user.rc" || exit 2
# Without a sound card the daemon has no paced audio source: this tone is what it sends.
tone="$work/linphone/tone-$hz.wav"
if [ ! -s "$tone" ]; then
  sox -n -r 8000 -c 1 -b 16 "$tone.$$.wav" synth 60 sine "$hz" vol 0.5 && mv -f "$tone.$$.wav" "$tone" || exit 2
fi
exec python3 "$rig/linphone/drive.py" --config "$dir/$user.rc" --log "$dir/$user.log" --out "$dir/$user.out" \
  --tone "$tone" --user "$user" "${driver_args[@]}"
