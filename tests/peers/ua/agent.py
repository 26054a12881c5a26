"""A SIP user agent without media: registers with digest, places or answers one call."""
import random
import re
import socket
import sys
import time
from dataclasses import dataclass

from message import Message, digest, token
from transport import Transport


@dataclass
class Dialog:
    """What requests inside an established call need."""
    target: str
    route: str
    local: str
    remote: str
    call_id: str


class Agent:
    def __init__(self, user, password, host, port, transport='udp', domain=None, verbose=False):
        self.user, self.password, self.verbose = user, password, verbose
        self.t = Transport(transport, host, port)
        self.domain = domain or (f'[{host}]' if ':' in host else host)
        ip, local_port = self.t.local
        # A WebSocket client has no address of its own to offer; the registrar aliases its connection.
        self.sent_by = token(8) + '.invalid' if transport in ('ws', 'wss') else \
            (f'[{ip}]' if ':' in ip else ip) + f':{local_port}'
        param = '' if transport == 'udp' else f';transport={transport}'
        self.contact = f'<sip:{user}@{self.sent_by}{param}>'
        self.media_host = '::1' if ':' in host else '127.0.0.1'
        self.cseq = random.randint(1, 1000)

    def log(self, *words):
        if self.verbose:
            print(*words, file=sys.stderr)

    def via(self, branch=None):
        return f'Via: SIP/2.0/{self.t.via_name} {self.sent_by};rport;branch=z9hG4bK{branch or token()}'

    def send(self, text):
        self.log('>>>', text)
        self.t.send(text)

    def request(self, method, uri, local, remote, call_id, cseq, headers='', body='', branch=None):
        text = (f'{method} {uri} SIP/2.0\r\n{self.via(branch)}\r\nMax-Forwards: 70\r\nFrom: {local}\r\nTo: {remote}\r\n'
                f'Call-ID: {call_id}\r\nCSeq: {cseq} {method}\r\nContact: {self.contact}\r\n'
                f'User-Agent: tesk-rig\r\n{headers}')
        if body:
            text += 'Content-Type: application/sdp\r\n'
        self.send(text + f'Content-Length: {len(body.encode())}\r\n\r\n{body}')

    def reply(self, request, code, reason, tag='', body=''):
        vias = ''.join(f'Via: {v}\r\n' for k, v in request.headers if k in ('via', 'v'))
        routes = ''.join(f'Record-Route: {v}\r\n' for k, v in request.headers if k == 'record-route')
        to = request.get('to', 't')
        if tag and 'tag=' not in to:
            to += f';tag={tag}'
        text = (f'SIP/2.0 {code} {reason}\r\n{vias}{routes}From: {request.get("from", "f")}\r\nTo: {to}\r\n'
                f'Call-ID: {request.get("call-id", "i")}\r\nCSeq: {request.get("cseq")}\r\nContact: {self.contact}\r\n')
        if body:
            text += 'Content-Type: application/sdp\r\n'
        self.send(text + f'Content-Length: {len(body.encode())}\r\n\r\n{body}')

    def await_message(self, wanted, timeout):
        """The first message for which wanted(message) holds; raises TimeoutError."""
        end = time.time() + timeout
        while time.time() < end:
            try:
                text = self.t.receive()
            except socket.timeout:
                continue
            if not text.strip():
                continue
            self.log('<<<', text)
            m = Message(text)
            if wanted(m):
                return m
        raise TimeoutError('no such message in time')

    def final_response(self, method, cseq, timeout=10):
        return self.await_message(lambda m: m.status >= 200 and m.get('cseq') == f'{cseq} {method}', timeout)

    def transaction(self, method, uri, to, headers='', body=''):
        """Sends a request out of any dialog, answering challenges; returns (final response, Call-ID, From)."""
        call_id, local = token(16), f'<sip:{self.user}@{self.domain}>;tag={token(6)}'
        credentials = ''
        for _ in range(3):
            self.cseq += 1
            branch = token()
            self.request(method, uri, local, to, call_id, self.cseq, headers + credentials, body, branch)
            r = self.final_response(method, self.cseq)
            if r.status not in (401, 407):
                break
            if method == 'INVITE':  # the ACK of a failed INVITE shares its branch
                self.send(f'ACK {uri} SIP/2.0\r\n{self.via(branch)}\r\nMax-Forwards: 70\r\nFrom: {local}\r\n'
                          f'To: {r.get("to", "t")}\r\nCall-ID: {call_id}\r\nCSeq: {self.cseq} ACK\r\n'
                          'Content-Length: 0\r\n\r\n')
            name = 'Authorization' if r.status == 401 else 'Proxy-Authorization'
            challenge = r.get('www-authenticate' if r.status == 401 else 'proxy-authenticate')
            credentials = f'{name}: {digest(challenge, method, uri, self.user, self.password)}\r\n'
        return r, call_id, local

    def register(self, expires=300):
        aor = f'<sip:{self.user}@{self.domain}>'
        r, _, _ = self.transaction('REGISTER', f'sip:{self.domain}', aor, f'Expires: {expires}\r\n')
        print(f'REGISTER {self.user} over {self.t.kind}: {r.status}', file=sys.stderr)
        return r.status == 200

    def offer(self):
        family = 'IP6' if ':' in self.media_host else 'IP4'
        return (f'v=0\r\no=- 1 1 IN {family} {self.media_host}\r\ns=-\r\nc=IN {family} {self.media_host}\r\nt=0 0\r\n'
                f'm=audio {40000 + random.randint(0, 999) * 2} RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n'
                'a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n')

    def invite(self, to, body):
        """INVITE sip:to@domain; returns (final response, the dialog when answered 200)."""
        uri = f'sip:{to}@{self.domain}'
        r, call_id, local = self.transaction('INVITE', uri, f'<{uri}>', body=body)
        print(f'INVITE {self.user}->{to}: {r.status}', file=sys.stderr)
        if r.status != 200:
            return r, None
        route = ''.join(f'Route: {v}\r\n' for v in reversed(r.all('record-route')))
        dialog = Dialog(r.contact_uri(), route, local, r.get('to', 't'), call_id)
        self.ack(dialog)
        return r, dialog

    def ack(self, d):
        self.send(f'ACK {d.target} SIP/2.0\r\n{self.via()}\r\nMax-Forwards: 70\r\n{d.route}From: {d.local}\r\n'
                  f'To: {d.remote}\r\nCall-ID: {d.call_id}\r\nCSeq: {self.cseq} ACK\r\nContent-Length: 0\r\n\r\n')

    def in_dialog(self, d, method, body=''):
        """Sends a request of the dialog and returns its final response (TimeoutError without one)."""
        self.cseq += 1
        self.request(method, d.target, d.local, d.remote, d.call_id, self.cseq, d.route, body)
        return self.final_response(method, self.cseq)

    def call(self, to, hold):
        r, dialog = self.invite(to, self.offer())
        if not dialog:
            return False
        print('remote SDP:\n' + r.body, file=sys.stderr)
        time.sleep(hold)
        bye = self.in_dialog(dialog, 'BYE')
        print(f'BYE: {bye.first}', file=sys.stderr)
        return bye.status == 200

    def await_invite(self, wait):
        print('READY', flush=True)
        invite = self.await_message(lambda m: m.method == 'INVITE', wait)
        print(f'got INVITE from {invite.get("from", "f")}\nremote SDP:\n{invite.body}', file=sys.stderr)
        self.reply(invite, 100, 'Trying')
        return invite

    def answer(self, wait):
        invite, tag = self.await_invite(wait), token(6)
        self.reply(invite, 180, 'Ringing', tag)
        self.reply(invite, 200, 'OK', tag, self.offer())
        self.await_message(lambda m: m.method == 'ACK', 10)
        print('got ACK', file=sys.stderr)
        bye = self.await_message(lambda m: m.method == 'BYE', wait)
        self.reply(bye, 200, 'OK', tag)
        print('got BYE, answered 200', file=sys.stderr)
        return True
