#!/usr/bin/env python3
"""A DNS server on 127.0.0.1:53 that answers late, or never: the name server of a bad network.

usage: slow_dns.py --delay SECONDS [--address A.B.C.D] | --silent | --nxdomain
Every A query is answered with --address after --delay; every other query (SRV, AAAA) with no records after
the same delay. --silent reads the queries and answers none; --nxdomain says of every name that it does not
exist. Prints READY once it listens.
"""
import argparse
import socket
import struct
import threading


NOERROR = 0
NXDOMAIN = 3


def answer(query, address, rcode=NOERROR):
    if len(query) < 12:
        return None
    ident, _flags, qdcount = struct.unpack('!HHH', query[:6])
    if qdcount != 1:
        return None
    # The question: labels up to the zero byte, then type and class.
    end = 12
    while end < len(query) and query[end] != 0:
        end += query[end] + 1
    if end + 5 > len(query):
        return None
    question = query[12:end + 5]
    qtype = struct.unpack('!H', query[end + 1:end + 3])[0]
    records = b''
    ancount = 0
    if qtype == 1 and address and rcode == NOERROR:
        records = b'\xc0\x0c' + struct.pack('!HHIH', 1, 1, 60, 4) + socket.inet_aton(address)
        ancount = 1
    header = struct.pack('!HHHHHH', ident, 0x8180 | rcode, 1, ancount, 0, 0)
    return header + question + records


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--delay', type=float, default=1.0)
    parser.add_argument('--address', default='')
    parser.add_argument('--silent', action='store_true')
    parser.add_argument('--nxdomain', action='store_true')
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(('127.0.0.1', 53))
    print('READY', flush=True)
    while True:
        query, peer = sock.recvfrom(4096)
        if args.silent:
            continue
        reply = answer(query, args.address, NXDOMAIN if args.nxdomain else NOERROR)
        if reply is None:
            continue
        threading.Timer(args.delay, sock.sendto, (reply, peer)).start()


if __name__ == '__main__':
    main()
