#!/usr/bin/env python3
"""SIP signalling for a WebRTC interop call: registers at the kit's proxy with the kit's stdlib SIP client,
places or answers one call, and hands the SDP to and from webrtc_peer, which does the media.
usage: sip_call.py call   --peer BIN --user 1001 --to 1002 [--seconds S] [--stun URL] [--hold] [--tamper]
       sip_call.py answer --peer BIN --user 1001 [--seconds S] [--stun URL] [--wait S] [--tamper]
Prints READY once registered (answer), the peer's RESULT line, and exits with the peer's status.
Re-offers of the peer (--hold) go out as re-INVITEs of the call."""
import argparse, os, re, subprocess, sys, time

sys.path.insert(0, os.environ.get('PEERS_KIT', '/work/shared/peers'))
import sipcheck  # noqa: E402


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
    offer = read_sdp(peer.stdout)
    ruri = f'sip:{a.to}@{ua.dom}'
    code, hdrs, body, callid, frm = ua.transaction('INVITE', ruri, f'<{ruri}>', body=offer)
    print(f'INVITE {a.user}->{a.to}: {code}', file=sys.stderr)
    if code != 200:
        peer.kill()
        return 1
    to_h = sipcheck.hget(hdrs, 'to', 't')
    route = ''.join(f'Route: {r}\r\n' for r in reversed(sipcheck.hall(hdrs, 'record-route')))
    target = re.search(r'<([^>]+)>', sipcheck.hget(hdrs, 'contact', 'm')).group(1)
    ua.t.send(f'ACK {target} SIP/2.0\r\n{ua.via()}\r\nMax-Forwards: 70\r\n{route}From: {frm}\r\nTo: {to_h}\r\n'
              f'Call-ID: {callid}\r\nCSeq: {ua.cseq} ACK\r\nContent-Length: 0\r\n\r\n')
    write_sdp(peer.stdin, body)

    def reinvite(sdp):
        ua.cseq += 1
        ua.req('INVITE', target, frm, to_h, callid, ua.cseq, route, body=sdp)
        f, _, answer, _ = ua.wait(lambda f, h, b, m: f.startswith('SIP/2.0') and not f.startswith('SIP/2.0 1')
                                  and sipcheck.hget(h, 'cseq') == f'{ua.cseq} INVITE', 10)
        print(f're-INVITE: {f}', file=sys.stderr)
        ua.t.send(f'ACK {target} SIP/2.0\r\n{ua.via()}\r\nMax-Forwards: 70\r\n{route}From: {frm}\r\nTo: {to_h}\r\n'
                  f'Call-ID: {callid}\r\nCSeq: {ua.cseq} ACK\r\nContent-Length: 0\r\n\r\n')
        return answer if f.startswith('SIP/2.0 200') else ''

    status = finish(peer, reinvite)
    ua.cseq += 1
    ua.req('BYE', target, frm, to_h, callid, ua.cseq, route)
    try:
        ua.wait(lambda f, h, b, m: f.startswith('SIP/2.0') and sipcheck.hget(h, 'cseq') == f'{ua.cseq} BYE', 10)
    except TimeoutError:
        print('no answer to BYE', file=sys.stderr)
    return status


def answer(ua, a):
    print('READY', flush=True)
    _, hdrs, offer, _ = ua.wait(lambda f, h, b, m: f.startswith('INVITE '), a.wait)
    tag = sipcheck.rnd(6)
    ua.reply(hdrs, 100, 'Trying')
    peer = start_peer(a, '--answer')
    write_sdp(peer.stdin, offer)
    try:
        sdp = read_sdp(peer.stdout)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        ua.reply(hdrs, 488, 'Not Acceptable Here', tag)
        return finish(peer) or 1
    ua.reply(hdrs, 200, 'OK', tag, sdp)
    ua.wait(lambda f, h, b, m: f.startswith('ACK '), 10)
    try:
        _, bye, _, _ = ua.wait(lambda f, h, b, m: f.startswith('BYE '), a.seconds + 20)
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
    ap.add_argument('--hold', action='store_true')
    ap.add_argument('--tamper', action='store_true')
    a = ap.parse_args()
    ua_args = argparse.Namespace(transport='udp', host=env('SIP_PROXY', '127.0.0.1'), port=int(env('SIP_UDP_PORT', 5060)),
                                 domain=env('SIP_DOMAIN'), user=a.user, password=env('SIP_PASSWORD', 'secret'),
                                 verbose=False)
    ua = sipcheck.UA(ua_args)
    if not ua.register():
        return 1
    try:
        return call(ua, a) if a.mode == 'call' else answer(ua, a)
    finally:
        ua.register(expires=0)


if __name__ == '__main__':
    sys.exit(main())
