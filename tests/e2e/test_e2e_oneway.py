#!/usr/bin/env python3
"""One direction of the direct path dies: the traffic moves to the relay and comes back.

alpha pings beta (a stream one way, beta sending only its answers and
keepalives) while the datagrams of one direction between their own
addresses are dropped. Whichever direction it is, the pings get through
again within 25 s, by the relay; once the cut is lifted, the pair is back
on the direct path within 30 s.
"""

import time

import e2e_case


class OneWay(e2e_case.BandCase):
    def direct(self, a, b):
        """Whether pings both ways pass without the relay forwarding anything."""
        band = self.band
        before = (band.relay_count(a, b), band.relay_count(b, a))
        ok = a.ping(b, timeout=1) is not None and b.ping(a, timeout=1) is not None
        return ok and (band.relay_count(a, b), band.relay_count(b, a)) == before

    def cut_and_mend(self, dead_from_alpha):
        band = self.band
        a, b = self.linked_pair()
        frm, to = (a, b) if dead_from_alpha else (b, a)
        band.cut_one_way(frm, to)
        t0 = time.monotonic()
        rtt = None
        while rtt is None and time.monotonic() - t0 < 40:
            rtt = a.ping(b, timeout=1)
        moved = time.monotonic() - t0
        print("%s to %s cut: pings through again after %.1f s" % (frm.name, to.name, moved))
        self.assertIsNotNone(rtt, "no ping got through in 40 s")
        self.assertLessEqual(moved, 25)
        relayed = band.relay_count(a, b) + band.relay_count(b, a)
        for x, y in ((a, b), (b, a)):
            self.assertIsNotNone(x.ping(y, timeout=2), "%s -> %s" % (x.name, y.name))
        self.assertGreater(band.relay_count(a, b) + band.relay_count(b, a), relayed)

        band.mend(frm, to)
        t0 = time.monotonic()
        back = None
        while back is None and time.monotonic() - t0 < 45:
            if self.direct(a, b):
                back = time.monotonic() - t0
        print("%s to %s mended: direct again after %s s"
              % (frm.name, to.name, "%.1f" % back if back is not None else "more than 45"))
        self.assertIsNotNone(back, "still relayed 45 s after the mend")
        self.assertLessEqual(back, 30)

    def test_cut_towards_the_answering_side(self):
        self.cut_and_mend(dead_from_alpha=True)

    def test_cut_towards_the_pinging_side(self):
        self.cut_and_mend(dead_from_alpha=False)


if __name__ == "__main__":
    e2e_case.main()
