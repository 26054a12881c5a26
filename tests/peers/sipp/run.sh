#!/usr/bin/env bash
# usage: sipp/run.sh SCENARIO [SIPP_SWITCHES...]
#   SCENARIO: a scenario of this folder by name (uas_rtp, uac_call, reg_client, reg_uas_401, call_pickup)
#   or the path of an .xml file, e.g.  sipp/run.sh uas_rtp -p 25070 -mp 26000 -m 1
# Runs sipp in $TESK_RIG_WORK/sipp, where its trace files land and where the scenarios' RTP file
# tone-pcmu.wav (4 s of 440 Hz in u-law) lies. Adds -nostdin, -i 127.0.0.1 (else sipp writes the host
# name's address into Via and Contact) and -timeout 60s -timeout_error unless given.
set -u
rig="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { sed -n '2,8s/^# \{0,1\}//p' "$0" >&2; exit 2; }
dir="${TESK_RIG_WORK:?run inside tests/peers/run.sh}/sipp"
mkdir -p "$dir" && cd "$dir" || exit 2
if [ ! -s tone-pcmu.wav ]; then
  sox -n -r 8000 -c 1 -e u-law "tone.$$.wav" synth 4 sine 440 vol 0.5 && mv -f "tone.$$.wav" tone-pcmu.wav || exit 2
fi
scenario=$1
shift
case $scenario in */*|*.xml) ;; *) scenario="$rig/sipp/$scenario.xml";; esac
[ -r "$scenario" ] || { echo "sipp/run.sh: no scenario $scenario" >&2; exit 2; }
given() { local a; for a in "${@:2}"; do [ "$a" = "$1" ] && return 0; done; return 1; }
defaults=()
given -i "$@" || defaults+=(-i "${SIP_PROXY:-127.0.0.1}")
given -timeout "$@" || defaults+=(-timeout 60s -timeout_error)
exec sipp -sf "$scenario" -nostdin "${defaults[@]}" "$@"
