#!/usr/bin/env python3
"""A name server that answers every A query, each after the same delay.

  slow_dns.py --delay-ms MS [--listen 127.0.0.1] [--port 53] [--answer 192.0.2.1]

Queries are answered concurrently (one timer each), so lookups made at the
same time all get their answers after MS. Other query types get an empty
answer. It prints "ready" once it listens and "query N" for every query it
receives (N counts from 1), flushed, so a test can tell how many lookups
asked.
"""

import argparse
import socket
import struct
import sys
import threading


def answer(query, addr):
    """The response to `query`: one A record for an A question, else none."""
    if len(query) < 12:
        return None
    qid, _flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    if end + 5 > len(query):
        return None
    question = query[12:end + 5]
    qtype = struct.unpack("!H", query[end + 1:end + 3])[0]
    records = b""
    if qtype == 1:
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(addr)
    header = struct.pack("!HHHHHH", qid, 0x8180, 1, 1 if records else 0, 0, 0)
    return header + question + records


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--delay-ms", type=int, required=True)
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--answer", default="192.0.2.1")
    a = p.parse_args(argv)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.listen, a.port))
    print("ready", flush=True)
    n = 0
    while True:
        query, peer = s.recvfrom(512)
        n += 1
        print("query %d" % n, flush=True)
        reply = answer(query, a.answer)
        if reply is not None:
            threading.Timer(a.delay_ms / 1000.0, s.sendto, (reply, peer)).start()


if __name__ == "__main__":
    sys.exit(main())
