"""The rig's stdlib SIP client (no media):
  python3 tests/peers/ua register --user 1001 --transport wss   REGISTER, then un-REGISTER
  python3 tests/peers/ua answer --user 1002 --wait 20           prints READY, answers one call, awaits its BYE
  python3 tests/peers/ua call --user 1001 --to 1002 --hold 2    prints "INVITE 1001->1002: CODE" on stderr
The registrar, domain, password and ports come from the rig's variables. Exit status 0 = it went through."""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent import Agent  # noqa: E402

DEFAULT_PORTS = {'udp': 5060, 'tcp': 5060, 'tls': 5061, 'ws': 8080, 'wss': 8443}


def main():
    env = os.environ.get
    ap = argparse.ArgumentParser(prog='ua', description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('mode', choices=['register', 'call', 'answer'])
    ap.add_argument('--user', default='1001')
    ap.add_argument('--transport', default='udp', choices=sorted(DEFAULT_PORTS))
    ap.add_argument('--to', default='1002')
    ap.add_argument('--hold', type=float, default=1.0, help='call: seconds before the BYE')
    ap.add_argument('--wait', type=float, default=20.0, help='answer: seconds to wait for the call')
    ap.add_argument('-v', '--verbose', action='store_true')
    a = ap.parse_args()
    port = int(env(f'SIP_{a.transport.upper()}_PORT', DEFAULT_PORTS[a.transport]))
    ua = Agent(a.user, env('SIP_PASSWORD', 'secret'), env('SIP_PROXY', '127.0.0.1'), port, a.transport,
               env('SIP_DOMAIN'), a.verbose)
    ok = ua.register()
    try:
        if ok and a.mode == 'call':
            ok = ua.call(a.to, a.hold)
        elif ok and a.mode == 'answer':
            ok = ua.answer(a.wait)
    except (TimeoutError, OSError, RuntimeError) as e:
        print(e, file=sys.stderr)
        ok = False
    try:
        ua.register(expires=0)  # a registration left behind would draw the next check's calls
    except (TimeoutError, OSError, RuntimeError) as e:
        print('un-REGISTER failed:', e, file=sys.stderr)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
