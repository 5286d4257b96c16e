#!/usr/bin/env python3
"""Two devices started together initiate in step, and still complete a handshake.

Their only path is the relay, which holds every datagram 300 ms: each
device's first initiation reaches the other after that device sent its own,
so each takes the other's over its own and neither response completes
anything. Retries at one fixed spacing would cross the same way forever;
with the jitter they drift apart and a handshake completes.
"""

import time

import e2e_case


class InPhase(e2e_case.BandCase):
    band_args = {"relay_delay_ms": 300}

    def test_devices_started_together_complete_a_handshake(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        a.enroll()
        b.enroll()
        band.cut(a, b)  # the relay only
        # A first run, so that the relay knows where both are (it drops
        # datagrams for a device it has not heard from), then a second
        # start of both together, on the same ports.
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b))
        ports = (a.listen_port(), b.listen_port())
        a.stop()
        b.stop()
        t0 = time.monotonic()
        a.start(subscribed=False)
        b.start(subscribed=False)
        rtt = None
        while rtt is None and time.monotonic() - t0 < 60:
            rtt = a.ping(b, timeout=1)
        took = time.monotonic() - t0
        print("started together: first ping through after %.1f s" % took)
        self.assertIsNotNone(rtt, "no handshake within 60 s of the start")
        self.assertIsNotNone(b.ping(a, timeout=2))
        self.assertGreaterEqual(rtt, 600)  # through the slow relay
        self.assertEqual((a.listen_port(), b.listen_port()), ports)


if __name__ == "__main__":
    e2e_case.main()
