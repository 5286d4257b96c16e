#!/usr/bin/env python3
"""What the tunnel process test offers a running tunnel, from inside its
namespace:  tunnel_traffic.py ADAPTER UDP_PORT

Into the adapter: one IPv4 datagram to an address of the band's network
(routed there by the system), one IPv6 header and one 10-byte "IPv4" packet
(put on the device raw, as no stack would). To the tunnel's UDP port: one
datagram from an ordinary port and one from port 82, which is no relay of the
configuration here (so no relay header is looked for), neither a message.
"""
import socket
import sys

adapter, port = sys.argv[1], int(sys.argv[2])

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"x", ("10.77.0.250", 9))

raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
raw.bind((adapter, 0))
raw.send(b"\x60" + bytes(39))
raw.send(b"\x45" + bytes(9))

for sport in (40001, 82):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.bind(("127.0.0.1", sport))
    u.sendto(b"0123456789", ("127.0.0.1", port))
