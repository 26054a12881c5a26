#!/usr/bin/env python3
"""SIP signalling for a WebRTC interop call: registers at the rig's proxy with the rig's stdlib SIP client,
places or answers one call, and hands the SDP to and from webrtc_peer, which does the media.
usage: sip_call.py call   --peer BIN --user 1001 --to 1002 [--seconds S] [--stun URL] [--tone HZ] [--hold] [--tamper]
       sip_call.py answer --peer BIN --user 1001 [--seconds S] [--stun URL] [--tone HZ] [--wait S] [--tamper]
Prints READY once registered (answer), the peer's RESULT line, and exits with the peer's status.
Re-offers of the peer (--hold) go out as re-INVITEs of the call."""
import argparse, os, subprocess, sys

sys.path.insert(0, os.path.join(os.environ['TESK_RIG'], 'ua'))
from agent import Agent  # noqa: E402
from message import token  # noqa: E402


def read_sdp(stream):
    head = stream.readline()
    if not head.startswith(b'SDP '):
        raise RuntimeError('peer gave no SDP: ' + head.decode(errors='replace').strip())
    return stream.read(int(head[4:])).decode()


def write_sdp(stream, sdp):
    data = sdp.encode()
    stream.write(b'SDP %d\n' % len(data) + data)
    stream.flush()


def start_peer(a, mode):
    cmd = [a.peer, mode, '--seconds', str(a.seconds)]
    if a.stun:
        cmd += ['--stun', a.stun]
    if a.tone:
        cmd += ['--tone', a.tone]
    cmd += [f for f, on in (('--hold', a.hold), ('--tamper', a.tamper)) if on]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE)


def finish(peer, reoffer=None):
    """Prints the peer's RESULT; each SDP block it writes meanwhile is a re-offer, answered through reoffer."""
    while line := peer.stdout.readline():
        if line.startswith(b'SDP '):
            body = peer.stdout.read(int(line[4:])).decode()
            write_sdp(peer.stdin, reoffer(body) if reoffer else '')
        elif line.startswith(b'RESULT'):
            print(line.decode(errors='replace').strip(), flush=True)
    return peer.wait(timeout=60)


def call(ua, a):
    peer = start_peer(a, '--offer')
    r, dialog = ua.invite(a.to, read_sdp(peer.stdout))
    if not dialog:
        peer.kill()
        return 1
    write_sdp(peer.stdin, r.body)

    def reinvite(sdp):
        answer = ua.in_dialog(dialog, 'INVITE', sdp)
        print(f're-INVITE: {answer.first}', file=sys.stderr)
        ua.ack(dialog)
        return answer.body if answer.status == 200 else ''

    status = finish(peer, reinvite)
    try:
        ua.in_dialog(dialog, 'BYE')
    except TimeoutError:
        print('no answer to BYE', file=sys.stderr)
    return status


def answer(ua, a):
    invite, tag = ua.await_invite(a.wait), token(6)
    peer = start_peer(a, '--answer')
    write_sdp(peer.stdin, invite.body)
    try:
        sdp = read_sdp(peer.stdout)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        ua.reply(invite, 488, 'Not Acceptable Here', tag)
        return finish(peer) or 1
    ua.reply(invite, 200, 'OK', tag, sdp)
    ua.await_message(lambda m: m.method == 'ACK', 10)
    try:
        bye = ua.await_message(lambda m: m.method == 'BYE', a.seconds + 20)
        ua.reply(bye, 200, 'OK', tag)
    except TimeoutError:
        print('no BYE from the caller', file=sys.stderr)
    return finish(peer)


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument('mode', choices=['call', 'answer'])
    ap.add_argument('--peer', required=True)
    ap.add_argument('--user', default='1001')
    ap.add_argument('--to', default='1002')
    ap.add_argument('--seconds', type=int, default=5)
    ap.add_argument('--wait', type=float, default=60)
    ap.add_argument('--stun', default=env('STUN_URL'))
    ap.add_argument('--tone', default='')
    ap.add_argument('--hold', action='store_true')
    ap.add_argument('--tamper', action='store_true')
    a = ap.parse_args()
    ua = Agent(a.user, env('SIP_PASSWORD', 'secret'), env('SIP_PROXY', '127.0.0.1'), int(env('SIP_UDP_PORT', 5060)),
               domain=env('SIP_DOMAIN'))
    if not ua.register():
        return 1
    try:
        return call(ua, a) if a.mode == 'call' else answer(ua, a)
    finally:
        ua.register(expires=0)


if __name__ == '__main__':
    sys.exit(main())
