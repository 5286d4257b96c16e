#!/usr/bin/env python3
"""A device's address changes under a running tunnel: its peer follows the new source."""

import bandenv
import e2e_case


class Roam(e2e_case.BandCase):
    # No relay: only following the device to its new address can carry traffic.
    band_args = {"relay": False}

    def test_peer_follows_the_new_source_address(self):
        band = self.band
        a, b = self.linked_pair()
        old = b.wan_ip
        marks = len(a.updates())

        b.move_to("%s.60" % bandenv.WAN_NET)
        # beta speaks first from its new address; alpha answers there.
        self.assertIsNotNone(b.ping_until(a, timeout=10))
        self.assertIsNotNone(a.ping_until(b, timeout=5))
        self.assert_transfer(a, b)
        self.assert_transfer(b, a)
        # Alpha got there by the source, not by a new configuration that
        # names the new address.
        rep = band.registry(b)["report"]
        self.assertIn(old, rep["addresses"])
        self.assertNotIn(b.wan_ip, rep["addresses"])
        self.assertEqual(len(a.updates()), marks)


if __name__ == "__main__":
    e2e_case.main()
