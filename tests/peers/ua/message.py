"""Reading SIP messages and answering digest challenges."""
import hashlib
import random
import re
import string


def token(n=10):
    return ''.join(random.choice(string.ascii_lowercase + string.digits) for _ in range(n))


class Message:
    def __init__(self, text):
        head, _, self.body = text.partition('\r\n\r\n')
        lines = head.split('\r\n')
        self.first = lines[0]
        self.headers = [(k.strip().lower(), v.strip()) for k, _, v in (l.partition(':') for l in lines[1:] if ':' in l)]

    @property
    def is_response(self):
        return self.first.startswith('SIP/2.0 ')

    @property
    def status(self):
        return int(self.first.split()[1]) if self.is_response else 0

    @property
    def method(self):
        return '' if self.is_response else self.first.split()[0]

    def get(self, name, compact=None):
        return next((v for k, v in self.headers if k in (name, compact)), None)

    def all(self, name):
        """Every value of a header, comma-joined values split."""
        return [part.strip() for k, v in self.headers if k == name for part in re.split(r',(?=\s*<)', v)]

    def contact_uri(self):
        return re.search(r'<([^>]+)>', self.get('contact', 'm')).group(1)


def digest(challenge, method, uri, user, password):
    """The Authorization value answering one WWW-/Proxy-Authenticate challenge (MD5, qop=auth when offered)."""
    p = dict(re.findall(r'(\w+)="?([^",]*)"?', challenge))
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1, ha2 = md5(f"{user}:{p['realm']}:{password}"), md5(f'{method}:{uri}')
    fields = f'username="{user}", realm="{p["realm"]}", nonce="{p["nonce"]}", uri="{uri}", algorithm=MD5'
    if 'qop' in p:
        cnonce = token(8)
        response = md5(f"{ha1}:{p['nonce']}:00000001:{cnonce}:auth:{ha2}")
        fields += f', qop=auth, nc=00000001, cnonce="{cnonce}"'
    else:
        response = md5(f"{ha1}:{p['nonce']}:{ha2}")
    if 'opaque' in p:
        fields += f', opaque="{p["opaque"]}"'
    return f'Digest {fields}, response="{response}"'
