#!/usr/bin/env python3
"""The direct path between two devices is cut: traffic moves to the relay and back."""

import time

import e2e_case


class Cut(e2e_case.BandCase):
    def test_traffic_moves_to_the_relay_and_survives_the_mend(self):
        band = self.band
        a, b = self.linked_pair()
        direct = band.relay_count(a, b) + band.relay_count(b, a)

        band.cut(a, b)
        t0 = time.monotonic()
        a.ping_until(b, timeout=20)
        moved = time.monotonic() - t0
        print("traffic on the relay after %.1f s" % moved)
        for x, y in ((a, b), (b, a)):
            self.assertIsNotNone(x.ping_until(y, timeout=5), "%s -> %s" % (x.name, y.name))
        self.assertGreater(band.relay_count(a, b), 0)
        self.assertGreater(band.relay_count(b, a), 0)
        self.assertGreater(band.relay_count(a, b) + band.relay_count(b, a), direct)
        self.assert_transfer(a, b)

        band.mend(a, b)
        for _ in range(10):
            for x, y in ((a, b), (b, a)):
                self.assertIsNotNone(x.ping(y, timeout=2), "%s -> %s after the mend"
                                     % (x.name, y.name))
        self.assert_transfer(b, a)


if __name__ == "__main__":
    e2e_case.main()
