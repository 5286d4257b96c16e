#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 that answers every request with the same
scripted bytes, byte for byte, and keeps what it received.

Modes:
  respond    handshake, read one request (head and Content-Length body),
             save it, send the response file as it is now, close (with
             close_notify)
  silent     handshake, read the request, then send nothing until the
             client goes away
  silent_tickets  the same after sending two TLS 1.3 session tickets, so
             the socket turns readable once with nothing for the caller
  reset      read the first bytes of the handshake, then reset the TCP
             connection
  close      read the first bytes of the handshake, then close the TCP
             connection in order (FIN)
  abrupt     like respond, but close the TCP connection without sending
             close_notify
  trickle    like respond, but send the response one byte at a time (one
             TLS record each), --trickle-ms apart
  trickle_handshake  read the ClientHello, then answer with the header of
             a 16 KiB handshake record and trickle its bytes (zeros), one
             every --trickle-ms, for as long as the client stays

The chosen port is written to --port-file once the server listens. Each
request is saved as request-<n>.bin in --capture-dir. Runs until killed.
"""
import argparse
import os
import socket
import ssl
import struct
import time


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return head + b"\r\n\r\n" + body


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--capture-dir", required=True)
    ap.add_argument("--response", help="file with the raw response bytes")
    ap.add_argument("--mode", default="respond",
                    choices=["respond", "silent", "silent_tickets", "reset", "close",
                             "abrupt", "trickle", "trickle_handshake"])
    ap.add_argument("--trickle-ms", type=int, default=200)
    args = ap.parse_args()


    ctx = None
    if args.mode not in ("reset", "close", "trickle_handshake"):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # No session tickets, so that a silent server leaves the socket
        # quiet; silent_tickets sends them, as most servers do.
        ctx.num_tickets = 2 if args.mode == "silent_tickets" else 0

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(8)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(lsock.getsockname()[1]))
    os.rename(tmp, args.port_file)

    n = 0
    while True:
        raw, _ = lsock.accept()
        raw.settimeout(60)
        try:
            if args.mode == "reset":
                raw.recv(16)
                raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                raw.close()
                continue
            if args.mode == "close":
                # Read the whole ClientHello record first: unread data
                # would turn the close into a reset.
                head = recv_exact(raw, 5)
                if len(head) == 5:
                    recv_exact(raw, struct.unpack("!H", head[3:5])[0])
                raw.shutdown(socket.SHUT_RDWR)
                raw.close()
                continue
            if args.mode == "trickle_handshake":
                head = recv_exact(raw, 5)
                if len(head) == 5:
                    recv_exact(raw, struct.unpack("!H", head[3:5])[0])
                raw.sendall(b"\x16\x03\x03\x40\x00")
                for _ in range(16384):
                    time.sleep(args.trickle_ms / 1000.0)
                    raw.sendall(b"\x00")
                raw.close()
                continue
            conn = ctx.wrap_socket(raw, server_side=True)
            req = read_request(conn)
            path = os.path.join(args.capture_dir, "request-%d.bin" % n)
            with open(path + ".tmp", "wb") as f:
                f.write(req)
            os.rename(path + ".tmp", path)
            n += 1
            if args.mode in ("silent", "silent_tickets"):
                while conn.recv(4096):
                    pass
            else:
                # Read afresh for every connection: tests swap the file
                # between requests.
                with open(args.response, "rb") as f:
                    data = f.read()
                if args.mode == "trickle":
                    for i in range(len(data)):
                        time.sleep(args.trickle_ms / 1000.0)
                        conn.sendall(data[i:i + 1])
                else:
                    conn.sendall(data)
                if args.mode == "abrupt":
                    # Drop the TLS layer without its closing alert.
                    conn.shutdown(socket.SHUT_RDWR)
                    conn.close()
                    continue
                try:
                    conn.unwrap()
                except (OSError, ssl.SSLError):
                    pass
            conn.close()
        except (OSError, ssl.SSLError, ValueError):
            raw.close()


if __name__ == "__main__":
    main()
