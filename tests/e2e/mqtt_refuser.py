#!/usr/bin/env python3
"""A broker that takes every session and refuses every subscription.

It accepts any CONNECT, answers each SUBSCRIBE with a SUBACK whose return
codes are all 0x80 (failure), answers pings, and drops everything else. One
line per refused topic goes to standard output ("refused <topic>"), so a
test can count the tries. Usage: mqtt_refuser.py ADDRESS PORT
"""
import socket
import sys
import threading


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def recv_packet(s):
    head = recv_exact(s, 1)
    if head is None:
        return None
    n, shift = 0, 0
    for _ in range(4):
        b = recv_exact(s, 1)
        if b is None:
            return None
        n |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = recv_exact(s, n) if n else b""
    return None if body is None else (head[0] >> 4, body)


def serve(s):
    with s:
        while True:
            p = recv_packet(s)
            if p is None:
                return
            kind, body = p
            if kind == 1:  # CONNECT
                s.sendall(b"\x20\x02\x00\x00")
            elif kind == 8:  # SUBSCRIBE: packet id, then (topic, qos) pairs
                pid, rest, topics = body[:2], body[2:], []
                while len(rest) >= 3:
                    n = int.from_bytes(rest[:2], "big")
                    topics.append(rest[2:2 + n].decode("utf-8", "replace"))
                    rest = rest[3 + n:]
                codes = b"\x80" * max(1, len(topics))
                s.sendall(bytes([0x90, 2 + len(codes)]) + pid + codes)
                for t in topics:
                    print("refused %s" % t, flush=True)
            elif kind == 12:  # PINGREQ
                s.sendall(b"\xd0\x00")
            elif kind == 14:  # DISCONNECT
                return


def main():
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((sys.argv[1], int(sys.argv[2])))
    ls.listen(16)
    print("listening", flush=True)
    while True:
        s, _ = ls.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


if __name__ == "__main__":
    main()
