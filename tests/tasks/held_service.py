#!/usr/bin/env python3
"""A control service and a broker that keep a configuration fetch of the task
thread running while the tunnel's start-up fails.

HTTPS on 127.0.0.1 (a self-signed certificate for 127.0.0.1 made in --dir,
cert.pem): each request is held without an answer until --hold requests are
in; then the connections close one after the other, --lag-ms apart, in the
order they came, without an answer. Later requests are closed at once.

MQTT on 127.0.0.1: takes the CONNECT, accepts it and sends
{"event": "conf"} on --topic at once, without waiting for a subscription,
so the task thread asks for a fetch while the start-up's own is held. Pings
are answered.

"<https port> <mqtt port>" goes to --port-file once both listen. Runs until
killed.
"""
import argparse
import os
import socket
import ssl
import subprocess
import threading
import time


def make_cert(d):
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1",
         "-addext", "basicConstraints=critical,CA:TRUE"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    return True


def https(lsock, ctx, hold, lag_s):
    held, lock, released = [], threading.Lock(), threading.Event()

    def serve(raw):
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
            if not read_request(conn):
                conn.close()
                return
        except (OSError, ssl.SSLError):
            raw.close()
            return
        with lock:
            if released.is_set():
                conn.close()
                return
            held.append(conn)
            if len(held) < hold:
                return
            released.set()
            for c in held:
                c.close()
                time.sleep(lag_s)

    while True:
        raw, _ = lsock.accept()
        threading.Thread(target=serve, args=(raw,), daemon=True).start()


def recv_packet(s):
    head = s.recv(1)
    if not head:
        return None
    n, shift = 0, 0
    while True:
        b = s.recv(1)
        if not b:
            return None
        n |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0], body


def mqtt(lsock, topic):
    payload = b'{"event": "conf"}'
    t = topic.encode()
    body = len(t).to_bytes(2, "big") + t + payload
    publish = bytes([0x30, len(body)]) + body

    def serve(s):
        with s:
            p = recv_packet(s)
            if p is None or p[0] >> 4 != 1:
                return
            s.sendall(b"\x20\x02\x00\x00" + publish)
            while True:
                p = recv_packet(s)
                if p is None:
                    return
                if p[0] >> 4 == 12:
                    s.sendall(b"\xd0\x00")

    while True:
        s, _ = lsock.accept()
        threading.Thread(target=serve, args=(s,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--topic", required=True)
    ap.add_argument("--hold", type=int, default=2)
    ap.add_argument("--lag-ms", type=float, default=0.0)
    args = ap.parse_args()
    cert, key = make_cert(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ls = []
    for _ in range(2):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 0))
        s.listen(16)
        ls.append(s)
    threading.Thread(target=https, args=(ls[0], ctx, args.hold, args.lag_ms / 1000.0),
                     daemon=True).start()
    threading.Thread(target=mqtt, args=(ls[1], args.topic), daemon=True).start()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (ls[0].getsockname()[1], ls[1].getsockname()[1]))
    os.rename(tmp, args.port_file)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
