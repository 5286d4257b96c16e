#!/usr/bin/env python3
"""The direct path dies and comes back: the traffic moves to the relay and back.

alpha pings beta (a stream one way, beta sending only its answers and
keepalives) while the datagrams of one direction, or of both, between their
own addresses are dropped. Whatever was cut, the pings get through again
within 25 s, by the relay; once the cut is lifted, the pair is back on the
direct path within 30 s, every time: each case heals twice in a row, the
second time with the first direct handshake datagram each way after the
mend lost (offers of the direct path that do not take).
"""

import e2e_case

HEALS = 2  # per case, in a row on the same pair


class OneWay(e2e_case.BandCase):
    def cut_and_mend(self, frm, to, both, a, b, lossy):
        band = self.band
        what = "%s and %s" % (frm.name, to.name) if both else "%s to %s" % (frm.name, to.name)
        if both:
            band.cut(frm, to)
        else:
            band.cut_one_way(frm, to)
        moved = a.time_to_ping(b, 40)
        print("%s cut: pings through again after %s s"
              % (what, "%.1f" % moved if moved is not None else "more than 40"))
        self.assertIsNotNone(moved, "no ping got through in 40 s")
        self.assertLessEqual(moved, 25)
        relayed = band.relay_count(a, b) + band.relay_count(b, a)
        for x, y in ((a, b), (b, a)):
            self.assertIsNotNone(x.ping(y, timeout=2), "%s -> %s" % (x.name, y.name))
        self.assertGreater(band.relay_count(a, b) + band.relay_count(b, a), relayed)

        if lossy:
            band.lose_next_handshake(frm, to)
            band.lose_next_handshake(to, frm)
        band.mend(frm, to)
        back = self.time_to_direct(a, b, 45)
        print("%s mended%s: direct again after %s s"
              % (what, " (%d handshake datagrams lost)"
                 % (band.handshakes_lost(to) + band.handshakes_lost(frm)) if lossy else "",
                 "%.1f" % back if back is not None else "more than 45"))
        self.assertIsNotNone(back, "still relayed 45 s after the mend")
        self.assertLessEqual(back, 30)

    def heals(self, dead_from_alpha, both=False):
        a, b = self.linked_pair()
        frm, to = (a, b) if dead_from_alpha else (b, a)
        for i in range(HEALS):
            with self.subTest(heal=i + 1):
                self.cut_and_mend(frm, to, both, a, b, lossy=i % 2 == 1)

    def test_cut_towards_the_answering_side(self):
        self.heals(dead_from_alpha=True)

    def test_cut_towards_the_pinging_side(self):
        self.heals(dead_from_alpha=False)

    def test_cut_both_ways(self):
        self.heals(dead_from_alpha=True, both=True)


if __name__ == "__main__":
    e2e_case.main()
