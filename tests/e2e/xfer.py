#!/usr/bin/env python3
"""One TCP transfer, checked by its hash.

  xfer.py sink PORT [TIMEOUT]         accept one connection, read to its end,
                                      print "sha256 <hex> bytes <n> seconds <s>"
  xfer.py send HOST PORT BYTES [TIMEOUT]
                                      connect (retrying until TIMEOUT), send
                                      BYTES pseudo-random bytes, print the same
                                      line for what was sent

The sink prints "listening" once it accepts connections.
"""

import hashlib
import os
import socket
import sys
import time


def sink(port, timeout):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.listen(1)
    s.settimeout(timeout)
    print("listening", flush=True)
    c, _ = s.accept()
    c.settimeout(timeout)
    h, n, t0 = hashlib.sha256(), 0, time.monotonic()
    while True:
        b = c.recv(65536)
        if not b:
            break
        h.update(b)
        n += len(b)
    print("sha256 %s bytes %d seconds %.3f" % (h.hexdigest(), n, time.monotonic() - t0),
          flush=True)
    return 0


def send(host, port, nbytes, timeout):
    deadline = time.monotonic() + timeout
    while True:
        try:
            c = socket.create_connection((host, port), timeout=max(0.5, deadline - time.monotonic()))
            break
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.1)
    c.settimeout(timeout)
    h, n, t0 = hashlib.sha256(), 0, time.monotonic()
    block = os.urandom(65536)
    while n < nbytes:
        b = block[:min(len(block), nbytes - n)]
        c.sendall(b)
        h.update(b)
        n += len(b)
    c.shutdown(socket.SHUT_WR)
    c.recv(1)  # the sink closes once it has read everything
    c.close()
    print("sha256 %s bytes %d seconds %.3f" % (h.hexdigest(), n, time.monotonic() - t0),
          flush=True)
    return 0


def main(argv):
    if len(argv) >= 2 and argv[0] == "sink":
        return sink(int(argv[1]), float(argv[2]) if len(argv) > 2 else 30)
    if len(argv) >= 4 and argv[0] == "send":
        return send(argv[1], int(argv[2]), int(argv[3]), float(argv[4]) if len(argv) > 4 else 30)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
