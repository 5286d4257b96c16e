#!/usr/bin/env python3
"""The broker is down at start: tunnels run, and events arrive once it is up."""

import time

import bandenv
import e2e_case


class BrokerDown(e2e_case.BandCase):
    band_args = {"broker": False}

    def test_tunnels_run_without_broker_and_events_arrive_later(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        # A first run makes each device known to the service (and to the other).
        for d in (a, b):
            d.enroll()
            d.start()
            d.wait_log("Completed to fetch the config for the band ID")
        self.assertEqual(a.stop(), 0)
        self.assertEqual(b.stop(), 0)

        for d in (a, b):
            d.start()
        for d in (a, b):
            d.wait_peers(1)
            warn = [l for l in d.log().splitlines()
                    if "[WARN]" in l and bandenv.SVC_IP in l and "mqtt" in l.lower()]
            self.assertTrue(warn, "%s: no warning naming the broker:\n%s" % (d.name, d.log()))
        self.assertIsNotNone(a.ping_until(b))
        self.assertIsNotNone(b.ping_until(a))

        band.start_broker()
        t0 = time.monotonic()
        marks = {d.name: len(d.log()) for d in (a, b)}

        # The subscription itself asks for a fetch too: only a received
        # event shows that the channel carries announcements.
        def triggered():
            if all("Received publish('/band/" in d.log()[marks[d.name]:] for d in (a, b)):
                return True
            band.ctl("notify")
            return False
        bandenv.wait_for("an event on both devices", triggered, 45, interval=2)
        print("event arrived %.1f s after the broker came up" % (time.monotonic() - t0))
        self.assertIsNotNone(a.ping_until(b))


if __name__ == "__main__":
    e2e_case.main()
