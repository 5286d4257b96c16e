#!/usr/bin/env python3
"""The relay on its own: it forwards by the header's addresses and drops bad headers."""

import socket
import uuid

import bandenv
import e2e_case

BAND = uuid.uuid4().bytes
A_IP, B_IP = "10.202.0.1", "10.202.0.2"

# Sends the datagrams given in hex from UDP port 4000 to the relay; "recv"
# waits for one and prints it with its source.
PEER = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 4000))
s.settimeout(5)
for m in sys.argv[3:]:
    if m == "recv":
        d, src = s.recvfrom(4096)
        print("%s %s:%d" % (d.hex(), src[0], src[1]), flush=True)
    else:
        s.sendto(bytes.fromhex(m), (sys.argv[1], int(sys.argv[2])))
        print("sent", flush=True)
'''


def header(src, dst, version=1, band=BAND):
    return (bytes([version]) + b"\0\0\0" + band + socket.inet_aton(src) + socket.inet_aton(dst)
            + b"\0\0\0\0")


class Relay(e2e_case.BandCase):
    band_args = {"broker": False}

    def peer(self, dev, *msgs):
        return self.band.spawn("peer-%s-%d" % (dev.name, len(self.band.procs)), dev.ns,
                               [bandenv.PY, "-c", PEER, bandenv.SVC_IP, bandenv.RELAY_PORT]
                               + list(msgs))

    def test_forwards_by_header_and_drops_the_rest(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        ab = header(A_IP, B_IP) + b"hello"
        bad = [header(A_IP, B_IP, version=2) + b"x",                 # another version
               header(A_IP, B_IP),                                    # nothing behind it
               header(A_IP, B_IP, band=uuid.uuid4().bytes) + b"x",   # another band
               b"\x01" * 20]                                          # too short
        marker = header(A_IP, B_IP) + b"last"

        # beta makes itself known (nothing to forward yet) and waits.
        rb = self.peer(b, (header(B_IP, A_IP) + b"hi").hex(), "recv", "recv")
        bandenv.wait_for("beta known to the relay",
                         lambda: B_IP in band.relay_stats()["devices"], 10)
        ra = self.peer(a, ab.hex(), *[m.hex() for m in bad], marker.hex())
        self.assertEqual(ra.wait(10), 0, ra.text())
        self.assertEqual(rb.wait(10), 0, rb.text())
        got = rb.text().split("\n")[1:3]
        relay_src = "%s:%d" % (bandenv.SVC_IP, bandenv.RELAY_PORT)
        self.assertEqual(got, ["%s %s" % (ab.hex(), relay_src), "%s %s" % (marker.hex(), relay_src)])

        st = band.relay_stats()
        self.assertEqual(st["devices"], {A_IP: "%s:4000" % a.wan_ip, B_IP: "%s:4000" % b.wan_ip})
        self.assertEqual(st["pairs"], {"%s>%s" % (A_IP, B_IP): 2})
        self.assertEqual(st["dropped_header"], 3)   # version, length (twice)
        self.assertEqual(st["dropped_unknown"], 2)  # beta's first, the other band


if __name__ == "__main__":
    e2e_case.main()
