#!/usr/bin/env python3
"""tun_bridge: a TUN device joined to the Wintun test double over UDP.

    tun_bridge.py DEV ADDRESS/PREFIX MTU PORT

Makes the TUN device DEV (no packet information) with ADDRESS/PREFIX and
MTU in the current network namespace and listens on UDP 127.0.0.1:PORT.
Each packet the system routes into DEV leaves as one datagram to the
double's socket (its address learnt from the empty datagram the double
opens with, or from any later one); each non-empty datagram from it is
written into DEV. Prints "ready" once both are up, and on SIGTERM or
SIGINT the counts "tun->udp N udp->tun M" before it ends. SIGUSR1 sends
the double the datagram that removes its adapter (wintun_double.cc) and
prints "gone sent".
"""

import fcntl
import os
import select
import signal
import socket
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
GONE = b"\0kortest: adapter gone"


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    dev, addr, mtu, port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", dev.encode(), IFF_TUN | IFF_NO_PI))
    for cmd in (["ip", "addr", "add", addr, "dev", dev],
                ["ip", "link", "set", dev, "mtu", mtu, "up"]):
        subprocess.run(cmd, check=True)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    udp.bind(("127.0.0.1", port))
    peer = None
    counts = [0, 0]
    stop, gone = [], []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    signal.signal(signal.SIGUSR1, lambda *_: gone.append(1))
    print("ready", flush=True)
    while not stop:
        if gone and peer is not None:
            gone.clear()
            udp.sendto(GONE, peer)
            print("gone sent", flush=True)
        try:
            ready, _, _ = select.select([tun, udp], [], [], 0.3)
        except InterruptedError:
            continue
        if tun in ready:
            pkt = os.read(tun, 65536)
            if peer is not None:
                udp.sendto(pkt, peer)
                counts[0] += 1
        if udp in ready:
            data, peer = udp.recvfrom(65536)
            if data:
                os.write(tun, data)
                counts[1] += 1
    print("tun->udp %d udp->tun %d" % tuple(counts), flush=True)


if __name__ == "__main__":
    main()
