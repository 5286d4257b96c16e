#!/usr/bin/env python3
"""Forged initiations flood a device: its tunnel keeps its pace and new handshakes.

50,000 initiations a second from 8 source ports, each with a valid mac1 for
beta (all it takes is beta's public key). A TCP stream from alpha to beta
keeps at least half its rate, and alpha, restarted during the flood (its
keys gone), completes a new handshake with beta within 15 s.
"""

import os
import time

import bandenv
import e2e_case

FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py")
NBYTES = 24 * 1024 * 1024


class Flood(e2e_case.BandCase):
    def rate(self, a, b, port):
        """MB/s of one TCP transfer from a to b."""
        sent, got = a.transfer(b, NBYTES, port=port)
        self.assertEqual(sent.split()[:4], got.split()[:4], "what arrived differs")
        return NBYTES / float(got.split()[5]) / 1e6

    def test_stream_and_handshakes_hold_under_a_flood(self):
        band = self.band
        a, b = self.linked_pair()
        quiet = self.rate(a, b, 5301)
        flood = band.spawn("flood", band.wan, [
            bandenv.PY, FLOOD, "--to", "%s:%d" % (b.wan_ip, b.listen_port()),
            "--key", b.public_key(), "--source", bandenv.STUN_ALT_IP, "--ports", "8",
            "--rate", "50000", "--seconds", "40"])
        bandenv.wait_for("the flood", lambda: "flooding" in flood.text(), 10)
        loud = self.rate(a, b, 5302)
        print("TCP alpha -> beta: %.1f MB/s quiet, %.1f MB/s under the flood (%.2f)"
              % (quiet, loud, loud / quiet))
        self.assertGreaterEqual(loud, 0.5 * quiet)

        a.stop()
        t0 = time.monotonic()
        a.start()
        rtt = None
        while rtt is None and time.monotonic() - t0 < 20:
            rtt = a.ping(b, timeout=1)
        took = time.monotonic() - t0
        print("restarted alpha reaches beta after %.1f s" % took)
        self.assertIsNotNone(rtt, "no handshake in 20 s")
        self.assertLessEqual(took, 15)
        self.assertTrue(flood.running(), "the flood ended early")
        flood.stop()
        print("flood: %s" % flood.text().strip().splitlines()[-1])


if __name__ == "__main__":
    e2e_case.main()
