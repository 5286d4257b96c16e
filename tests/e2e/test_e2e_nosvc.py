#!/usr/bin/env python3
"""The control service is down at start: the cached configuration carries the tunnel."""

import e2e_case


class ServiceDown(e2e_case.BandCase):
    def test_cached_configuration_starts_and_none_ends_with_status_1(self):
        band = self.band
        a, b, c = (band.add_device(n) for n in ("alpha", "beta", "gamma"))
        # One run each with the service up leaves a configuration cache.
        self.bring_up(a, b)
        for d in (a, b):
            self.assertEqual(d.stop(), 0)
        c.enroll()
        band.stop_service()

        for d in (a, b):
            d.start()
        for d in (a, b):
            d.wait_peers(1)
            d.wait_log("BANDEC_XXXXX: Failed to fetch the config. Try to use the cache if it exists")
        self.assertIsNotNone(a.ping_until(b))
        self.assertIsNotNone(b.ping_until(a))

        c.start(subscribed=False)
        self.assertEqual(c.proc.wait(30), 1, c.log())
        self.assertIn("BANDEC_XXXXX: Failed to read the config from the disk.", c.log())


if __name__ == "__main__":
    e2e_case.main()
