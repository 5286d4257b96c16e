#!/usr/bin/env python3
"""Devices behind a cone NAT and a symmetric NAT: reported types, and reaching each other."""

import bandenv
import e2e_case


class Nat(e2e_case.BandCase):
    def test_nat_types_reported_and_devices_reach_each_other(self):
        band = self.band
        cone = band.add_device("cone", nat="cone")
        sym = band.add_device("sym", nat="symmetric")
        opn = band.add_device("open")
        self.bring_up(cone, sym, opn)
        want = {"cone": bandenv.NAT_PORT_RESTRICTED, "sym": bandenv.NAT_SYMMETRIC,
                "open": bandenv.NAT_OPEN}
        for d in (cone, sym, opn):
            rep = band.registry(d)["report"]
            self.assertEqual(rep["stun_nattype"], want[d.name], d.name)
        self.assertEqual(band.registry(cone)["report"]["stun_mapped_addr"], cone.outside_ip)

        for x, y in ((cone, sym), (sym, cone), (cone, opn), (opn, sym)):
            self.assertIsNotNone(x.ping_until(y, timeout=20), "%s -> %s" % (x.name, y.name))
        # No direct path can work between these two NATs: the relay carries them.
        self.assertGreater(band.relay_count(cone, sym), 0)
        self.assertGreater(band.relay_count(sym, cone), 0)
        self.assert_transfer(cone, sym)
        self.assert_transfer(sym, cone)


if __name__ == "__main__":
    e2e_case.main()
