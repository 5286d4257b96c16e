#!/usr/bin/env python3
"""A device changes network under a running tunnel.

alpha is unplugged from its port-restricted NAT router and plugged in behind
another one (a new LAN, a new public address); beta sits behind a third. The
control service hears alpha's new public address within 10 s of the move:
alpha notices the change itself, tests its NAT again and fetches, reporting
where it is now.
"""

import time

import bandenv
import e2e_case


class Move(e2e_case.BandCase):
    def test_move_to_another_nat(self):
        band = self.band
        a = band.add_device("alpha", nat="cone")
        b = band.add_device("beta", nat="cone")
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b, timeout=20))
        self.assertIsNotNone(b.ping_until(a, timeout=20))

        new_public = a.move_to_router("cone")
        t0 = time.monotonic()

        def heard():
            rep = band.registry(a)["report"]
            return rep["stun_mapped_addr"] == new_public and a.wan_ip in rep["addresses"]
        try:
            bandenv.wait_for("the service to hear alpha's new address", heard, 20, interval=0.1)
        except bandenv.Timeout:
            self.fail("the service had not heard alpha's new address 20 s after the move")
        took = time.monotonic() - t0
        print("the service heard alpha's new public address %.1f s after the move" % took)
        self.assertLessEqual(took, 10)
        self.assertEqual(band.registry(a)["report"]["stun_nattype"], bandenv.NAT_PORT_RESTRICTED)


if __name__ == "__main__":
    e2e_case.main()
