#!/usr/bin/env python3
"""A device's address changes under a running tunnel: its peer follows the new source."""

import bandenv
import e2e_case


class Roam(e2e_case.BandCase):
    # No relay: only following the device to its new address can carry traffic.
    band_args = {"relay": False}

    def test_peer_follows_the_new_source_address(self):
        a, b = self.linked_pair()
        marks = len(a.updates())

        b.move_to("%s.60" % bandenv.WAN_NET)
        # beta speaks first from its new address; alpha answers there.
        self.assertIsNotNone(b.ping_until(a, timeout=10))
        self.assertIsNotNone(a.ping_until(b, timeout=5))
        # Alpha got there by the source, not by a new configuration that
        # names the new address: it has taken no update since the move.
        # (Beta may report its new address meanwhile, e.g. in the fetch that
        # its own join's event set off, and alpha would take that later.)
        self.assertEqual(len(a.updates()), marks)
        self.assert_transfer(a, b)
        self.assert_transfer(b, a)


if __name__ == "__main__":
    e2e_case.main()
