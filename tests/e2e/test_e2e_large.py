#!/usr/bin/env python3
"""A device in a band of 5,000 listed peers: it starts, reaches its one live
peer, takes a change of that peer announced by an event, and keeps its session.

The other 4,998 members are silent: random keys, one endpoint each on an
address nothing answers. The configuration runs to about a megabyte, and the
peer-set update of that size is spread over passes of the main loop.
"""

import re

import bandenv
import e2e_case

LISTED = 5000
PASSES_RE = re.compile(r"The peer-set update took ([\d.]+) ms in (\d+) passes, "
                       r"the longest ([\d.]+) ms")


class Large(e2e_case.BandCase):
    band_args = {"relay": False, "network": "10.202.0.0/16"}

    def test_large_band_starts_reaches_its_peer_and_keeps_the_session(self):
        band = self.band
        # The silent members first, without an announcement: nobody runs yet.
        band.ctl("add-synthetic", count=LISTED - 2, notify=False)
        a, b = band.add_device("alpha"), band.add_device("beta")
        self.bring_up(a, b, peers=LISTED - 1)
        self.assertIsNotNone(a.ping_until(b, timeout=20))
        self.assertIsNotNone(b.ping_until(a, timeout=10))
        # Every member is in alpha's table and none was refused.
        self.assertNotIn("Skipped a peer", a.log())
        first = PASSES_RE.findall(a.log())
        self.assertTrue(first and int(first[-1][1]) > 1, "not spread over passes: %s" % first)

        # beta's record changes at the service, which announces it; alpha
        # fetches the band again and keeps every peer, beta's session with it.
        marks = len(a.updates())
        band.ctl("move-device", device="beta", name="beta-renamed")
        a.wait_log(bandenv.UPDATE_RE, timeout=30, start=len(a.log()) - 1)
        bandenv.wait_for("alpha's update after the event",
                         lambda: len(a.updates()) > marks or a._check_alive(), 30)
        self.assertEqual(a.updates()[-1], (LISTED - 1, 0, LISTED - 1))
        self.assertIn("(in place)", a.log()[a.log().rfind("The peer-set update took"):])
        self.assertIsNotNone(a.ping(b, timeout=2), "the session did not carry on")
        self.assert_transfer(a, b)
        bad = [l for l in a.log().splitlines() if "[ERROR]" in l]
        self.assertEqual(bad, [])


if __name__ == "__main__":
    e2e_case.main()
