#!/usr/bin/env python3
"""The band changes while the devices run: a device joins and leaves, one moves.

Unchanged peers keep their sessions through every update (the update line
counts them as reused) and carry traffic throughout. When a device's last
peer leaves, its peer table empties and traffic stops both ways.
"""

import re
import signal
import time

import bandenv
import e2e_case


class Pinger:
    """A ping running in the background, checked for losses at the end."""

    def __init__(self, band, a, b):
        self.p = band.spawn("ping-%s-%s" % (a.name, b.name), a.ns,
                            ["ping", "-n", "-i", "0.2", b.band_ip])
        self.name = "%s -> %s" % (a.name, b.name)

    def finish(self):
        self.p.stop(signal.SIGINT)
        text = self.p.text()
        m = re.search(r"(\d+) packets transmitted, (\d+) received", text)
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


class Join(e2e_case.BandCase):
    def test_join_move_and_leave(self):
        band = self.band
        a, b, c = (band.add_device(n) for n in ("alpha", "beta", "gamma"))
        self.bring_up(a, b, c)
        for x, y in ((a, b), (b, c), (c, a)):
            self.assertIsNotNone(x.ping_until(y))
        pings = [Pinger(band, a, b), Pinger(band, b, c), Pinger(band, c, a)]

        # A fourth device joins: the service announces it once it has
        # reported where it is, and every running device takes it in: its
        # fetch comes 3 to 5 s after the announcement, and never closer
        # than 5 s to a fetch that served an announcement before, so
        # within 10 s (and a little).
        d = band.add_device("delta")
        d.enroll()
        marks = {x.name: len(x.log()) for x in (a, b, c)}
        seen = {x.name: len(x.updates()) for x in (a, b, c)}
        d.start()
        for x in (a, b, c):
            x.wait_log("Trigger the conf fetcher.", timeout=15, start=marks[x.name])
            announced = time.monotonic()
            x.wait_peers(3, timeout=12)
            # Delta is created once, and every update since keeps the two
            # peers that were there (a refresh may come before or after
            # the one that brings delta).
            new = x.updates()[seen[x.name]:]
            self.assertEqual(new[-1][0], 3, "%s: %s" % (x.name, new))
            self.assertEqual(sum(u[1] for u in new), 1, "%s: %s" % (x.name, new))
            self.assertTrue(all(u[2] >= 2 for u in new), "%s: %s" % (x.name, new))
            left = 12 - (time.monotonic() - announced)
            self.assertIsNotNone(x.ping_until(d, timeout=max(left, 0.1)),
                                 "%s reaches delta within 12 s" % x.name)
        d.wait_peers(3)
        for x in (a, b, c):
            self.assertIsNotNone(d.ping_until(x), "delta -> %s" % x.name)

        # One peer's endpoints change: only that peer is created afresh.
        port = d.listen_port()
        marks = {x.name: len(x.updates()) for x in (a, b, c, d)}
        band.ctl("move-device", device="delta", endpoints=[
            "%s:%d/proxy" % (bandenv.SVC_IP, bandenv.RELAY_PORT), "%s:%d/local" % (d.wan_ip, port)])
        for x in (a, b, c):
            # An update made from the configuration before the move may come
            # first: the one after it re-creates delta and keeps the others.
            bandenv.wait_for("%s to re-create delta" % x.name,
                             lambda: sum(u[1] for u in x.updates()[marks[x.name]:]) > 0, 14)
            new = x.updates()[marks[x.name]:]
            self.assertEqual(sum(u[1] for u in new), 1, "%s: %s" % (x.name, new))
            self.assertTrue(all(u in ((3, 0, 3), (3, 1, 2)) for u in new),
                            "%s: %s" % (x.name, new))
            self.assertIsNotNone(x.ping_until(d), "%s -> delta after the move" % x.name)
        bandenv.wait_for("delta to update", lambda: len(d.updates()) > marks["delta"], 14)
        self.assertEqual(d.updates()[-1], (3, 0, 3))

        # The fourth device leaves: traffic to and from it stops everywhere.
        marks = {x.name: len(x.updates()) for x in (a, b, c)}
        band.ctl("remove-device", device="delta")
        for x in (a, b, c):
            bandenv.wait_for("%s to drop delta" % x.name,
                             lambda: (x.updates()[marks[x.name]:] or [(0,)])[-1][0] == 2, 14)
            new = x.updates()[marks[x.name]:]
            self.assertTrue(all(u[1] == 0 for u in new), "%s: %s" % (x.name, new))
            self.assertEqual(new[-1], (2, 0, 2), x.name)
        for x in (a, b, c):
            self.assertIsNone(x.ping(d), "%s still reaches delta" % x.name)
            self.assertIsNone(d.ping(x), "delta still reaches %s" % x.name)

        for p in pings:
            sent, got = p.finish()
            self.assertGreater(sent, 10, p.name)
            self.assertEqual(got, sent, "%s lost packets while the band changed" % p.name)

    def test_the_last_peer_leaves(self):
        # A configuration with no peers is installed like any other: the
        # device drops the peer it had, sessions and all.
        band = self.band
        a, b = self.linked_pair()

        band.ctl("remove-device", device="beta")
        a.wait_peers(0, timeout=14)
        self.assertEqual(a.updates()[-1], (0, 0, 0))
        # alpha has no peer to send to; beta (whose fetches are now refused)
        # still seals with the old session, which alpha no longer has.
        self.assertIsNone(a.ping(b), "alpha still reaches beta")
        self.assertIsNone(b.ping(a), "beta still reaches alpha")
        self.assertEqual(a.stop(), 0, a.log())
        self.assertGreater(a.stats()["no_peer_found"][0], 0,
                           "alpha's ping to beta found no peer")


if __name__ == "__main__":
    e2e_case.main()
