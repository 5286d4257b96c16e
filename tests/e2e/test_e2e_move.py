#!/usr/bin/env python3
"""A device changes network under a running tunnel.

alpha is unplugged from its port-restricted NAT router and plugged in behind
another one (a new LAN, a new public address); beta sits behind a third. The
control service hears alpha's new public address within 10 s of the move:
alpha notices the change itself, tests its NAT again and fetches, reporting
where it is now; the two are direct again within 30 s.

alpha, on the wan, gets a new address on the same link (the old one
removed) while beta, behind a port-restricted NAT, stays silent: traffic
passes both ways again within 5 s.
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
        self.assertIsNotNone(self.time_to_direct(a, b, 30), "never direct before the move")

        new_public = a.move_to_router("cone")
        t0 = time.monotonic()

        def heard():
            rep = band.registry(a)["report"]
            return rep["stun_mapped_addr"] == new_public and a.wan_ip in rep["addresses"]
        try:
            bandenv.wait_for("the service to hear alpha's new address", heard, 20, interval=0.1)
            took = time.monotonic() - t0
        except bandenv.Timeout:
            took = None
        ok = self.time_to_direct(a, b, 45 - (time.monotonic() - t0))
        direct = time.monotonic() - t0 if ok is not None else None
        print("after the move: the service heard alpha's new public address after %s s, "
              "alpha and beta direct again after %s s"
              % ("%.1f" % took if took is not None else "more than 20",
                 "%.1f" % direct if direct is not None else "more than 45"))
        self.assertIsNotNone(took, "the service had not heard alpha's new address in 20 s")
        self.assertLessEqual(took, 10)
        self.assertEqual(band.registry(a)["report"]["stun_nattype"], bandenv.NAT_PORT_RESTRICTED)
        self.assertIsNotNone(direct, "still relayed 45 s after the move")
        self.assertLessEqual(direct, 30)

    def test_new_address_on_the_same_link(self):
        band = self.band
        a = band.add_device("alpha")
        b = band.add_device("beta", nat="cone")
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b, timeout=20))
        self.assertIsNotNone(b.ping_until(a, timeout=20))

        a.move_to("%s.60" % bandenv.WAN_NET)
        # Only alpha speaks: beta answers its pings and sends nothing else
        # of its own.
        took = a.time_to_ping(b, 20)
        print("new address on the same link: alpha's pings answered again after %s s"
              % ("%.1f" % took if took is not None else "more than 20"))
        self.assertIsNotNone(took, "alpha's pings still unanswered 20 s after the change")
        self.assertLessEqual(took, 5)
        self.assertIsNotNone(b.ping(a, timeout=2), "beta -> alpha")


if __name__ == "__main__":
    e2e_case.main()
