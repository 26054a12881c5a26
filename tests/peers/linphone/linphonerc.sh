#!/usr/bin/env bash
# usage: linphone/linphonerc.sh USER SIP_PORT RTP_BASE TRANSPORT ENCRYPTION ICE WEBRTC DATA_FOLDER
# Prints linphone-daemon's configuration: USER registered at the rig's Kamailio over TRANSPORT (udp, tcp,
# tls) from SIP_PORT, audio RTP on RTP_BASE..+99, mandatory ENCRYPTION (none, srtp, dtls), ICE (0/1) with
# coturn's STUN, WEBRTC=1 for rtcp-mux and AVPF as browsers want. Its database goes to DATA_FOLDER.
set -u
[ $# -eq 8 ] || { sed -n '2,5s/^# \{0,1\}//p' "$0" >&2; exit 2; }
user=$1 sip_port=$2 rtp=$3 transport=$4 encryption=$5 ice=$6 webrtc=$7 data=$8
udp=0 tcp=0 tls=0
case $transport in
  udp) udp=$sip_port proxy_port=${SIP_UDP_PORT:-5060};;
  tcp) tcp=$sip_port proxy_port=${SIP_TCP_PORT:-5060};;
  tls) tls=$sip_port proxy_port=${SIP_TLS_PORT:-5061};;
  *) echo "linphonerc.sh: transport is udp, tcp or tls" >&2; exit 2;;
esac
case $encryption in none) mandatory=0;; srtp|dtls) mandatory=1;; *)
  echo "linphonerc.sh: encryption is none, srtp or dtls" >&2; exit 2;;
esac
stun='' protocols=''
if [ "$ice" = 1 ]; then stun=${STUN_URL:-stun:127.0.0.1:23478} protocols=stun,ice; fi
stun=${stun#stun:}
domain=${SIP_DOMAIN:-127.0.0.1}
cat <<RC
[sip]
sip_port=$udp
sip_tcp_port=$tcp
sip_tls_port=$tls
default_proxy=0
media_encryption=$encryption
media_encryption_mandatory=$mandatory
use_ipv6=0
ping_with_options=0
root_ca=${SIP_TLS_CERT:-}
verify_server_certs=0
verify_server_cn=0
use_info=0
use_rfc2833=1

[net]
nat_policy_ref=rig

[nat_policy_0]
ref=rig
stun_server=$stun
protocols=$protocols

[rtp]
audio_rtp_port=$rtp-$((rtp + 99))
video_rtp_port=$((rtp + 100))-$((rtp + 199))
rtcp_mux=$webrtc

[video]
capture=0
display=0
automatically_accept=0
automatically_initiate=0

[misc]
version_check_url_root=
log_collection_upload_server_url=
file_transfer_server_url=

[storage]
uri=$data/$user.db

[proxy_0]
reg_proxy=<sip:${SIP_PROXY:-127.0.0.1}:$proxy_port;transport=$transport>
reg_identity="$user" <sip:$user@$domain>
reg_expires=300
reg_sendregister=1
publish=0
avpf=$webrtc
dial_escape_plus=0

[auth_info_0]
username=$user
passwd=${SIP_PASSWORD:-secret}
domain=$domain
RC
