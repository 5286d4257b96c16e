#!/usr/bin/env python3
"""Three devices enroll, bring up their tunnels and reach each other."""

import itertools

import e2e_case


class Mesh(e2e_case.BandCase):
    def test_every_pair_pings_and_carries_tcp_both_ways(self):
        band = self.band
        devs = [band.add_device(n) for n in ("alpha", "beta", "gamma")]
        self.bring_up(*devs)
        for a, b in itertools.permutations(devs, 2):
            self.assertIsNotNone(a.ping_until(b, timeout=15), "%s -> %s" % (a.name, b.name))
        for a, b in itertools.permutations(devs, 2):
            self.assert_transfer(a, b)
        for d in devs:
            self.assert_startup_log(d)


if __name__ == "__main__":
    e2e_case.main()
