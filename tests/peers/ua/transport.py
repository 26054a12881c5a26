"""One connection to the registrar over udp, tcp, tls, ws or wss, carrying whole SIP messages."""
import base64
import os
import re
import socket
import ssl
import struct

VIA_NAMES = {'udp': 'UDP', 'tcp': 'TCP', 'tls': 'TLS', 'ws': 'WS', 'wss': 'WSS'}


class Transport:
    def __init__(self, kind, host, port, timeout=5.0):
        self.kind = kind
        self.via_name = VIA_NAMES[kind]
        self.buffer = b''
        family = socket.AF_INET6 if ':' in host else socket.AF_INET
        if kind == 'udp':
            self.sock = socket.socket(family, socket.SOCK_DGRAM)
            self.sock.bind((host, 0))
            self.sock.connect((host, port))
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
            if kind in ('tls', 'wss'):  # the rig's certificate is its own; nothing here is secret
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_NONE
                self.sock = ctx.wrap_socket(self.sock, server_hostname=host)
            if kind in ('ws', 'wss'):
                self._upgrade(host, port)
        self.sock.settimeout(timeout)
        self.local = self.sock.getsockname()[:2]

    def _upgrade(self, host, port):
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f'GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                           f'Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n'
                           f'Sec-WebSocket-Protocol: sip\r\nOrigin: http://{host}\r\n\r\n').encode())
        while b'\r\n\r\n' not in self.buffer:
            self._fill()
        head, self.buffer = self.buffer.split(b'\r\n\r\n', 1)
        if b' 101 ' not in head.split(b'\r\n')[0]:
            raise RuntimeError('WebSocket upgrade refused: ' + head.decode(errors='replace'))

    def _fill(self):
        data = self.sock.recv(65535)
        if not data:
            raise RuntimeError('connection closed')
        self.buffer += data

    def _frame(self, opcode, payload):
        """A client frame: masked, as RFC 6455 asks of clients."""
        n = len(payload)
        if n < 126:
            size = bytes([0x80 | n])
        elif n < 65536:
            size = bytes([0x80 | 126]) + struct.pack('!H', n)
        else:
            size = bytes([0x80 | 127]) + struct.pack('!Q', n)
        mask = os.urandom(4)
        return bytes([0x80 | opcode]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, text):
        data = text.encode()
        if self.kind == 'udp':
            self.sock.send(data)
        elif self.kind in ('tcp', 'tls'):
            self.sock.sendall(data)
        else:
            self.sock.sendall(self._frame(0x1, data))

    def receive(self):
        """The next SIP message as text; raises socket.timeout when none came."""
        if self.kind == 'udp':
            return self.sock.recv(65535).decode(errors='replace')
        if self.kind in ('tcp', 'tls'):
            return self._next_in_stream()
        return self._next_frame()

    def _next_in_stream(self):
        while True:
            self.buffer = self.buffer.lstrip(b'\r\n')  # keep-alive CRLFs
            if b'\r\n\r\n' in self.buffer:
                head, rest = self.buffer.split(b'\r\n\r\n', 1)
                m = re.search(rb'(?im)^(?:content-length|l)\s*:\s*(\d+)', head)
                length = int(m.group(1)) if m else 0
                if len(rest) >= length:
                    self.buffer = rest[length:]
                    return (head + b'\r\n\r\n' + rest[:length]).decode(errors='replace')
            self._fill()

    def _next_frame(self):
        while True:
            if len(self.buffer) >= 2:
                opcode, n, at = self.buffer[0] & 0x0f, self.buffer[1] & 0x7f, 2
                if n == 126 and len(self.buffer) >= 4:
                    n, at = struct.unpack('!H', self.buffer[2:4])[0], 4
                elif n == 127 and len(self.buffer) >= 10:
                    n, at = struct.unpack('!Q', self.buffer[2:10])[0], 10
                if n < 126 or at > 2:
                    if len(self.buffer) >= at + n:
                        payload, self.buffer = self.buffer[at:at + n], self.buffer[at + n:]
                        if opcode in (0x1, 0x2):
                            return payload.decode(errors='replace')
                        if opcode == 0x8:
                            raise RuntimeError('WebSocket closed by the server')
                        if opcode == 0x9:
                            self.sock.sendall(self._frame(0xa, payload))
                        continue
            self._fill()
