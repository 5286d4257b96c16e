"""The base of the scenario tests: a band for each test, and the checks they share.

A scenario script is a unittest module; run by CTest it exits 77 (skipped)
without root or a built korvane, else with unittest's status.
"""

import os
import sys
import time
import unittest

import bandenv


class BandCase(unittest.TestCase):
    """A band for each test; every log of it is searched for secrets at the end."""

    band_args = {}

    def setUp(self):
        self.band = bandenv.Band(**self.band_args)
        self.addCleanup(self.band.close)

    def tearDown(self):
        failed = self._outcome and not getattr(self._outcome, "success", True)
        leaks = self.band.leaked_secrets()
        self.band.failed = bool(failed or leaks)
        self.assertEqual(leaks, [], "secrets in logs")

    # -- shared steps

    def bring_up(self, *devices, peers=None, **env):
        """Enrolls (when needed) and starts the devices (with `env` in their
        environment); waits until each has its peers."""
        for d in devices:
            if d.band_ip is None:
                d.enroll()
        for d in devices:
            d.start(**env)
        self.band.settle(devices)
        n = len(devices) - 1 if peers is None else peers
        for d in devices:
            self.assertEqual(d.updates()[-1][0], n, d.name)

    def linked_pair(self):
        """alpha and beta up, reaching each other both ways."""
        a, b = self.band.add_device("alpha"), self.band.add_device("beta")
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b))
        self.assertIsNotNone(b.ping_until(a))
        return a, b

    def direct(self, a, b):
        """Whether pings both ways pass without the relay forwarding anything."""
        band = self.band
        before = (band.relay_count(a, b), band.relay_count(b, a))
        ok = a.ping(b, timeout=1) is not None and b.ping(a, timeout=1) is not None
        return ok and (band.relay_count(a, b), band.relay_count(b, a)) == before

    def time_to_direct(self, a, b, limit):
        """Seconds until a and b are direct (see direct), or None after `limit` s."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit:
            if self.direct(a, b):
                return time.monotonic() - t0
        return None

    def assert_startup_log(self, d):
        """The start-up lines in their order, and no error line."""
        log = d.log()
        at = 0
        for line in bandenv.STARTUP_LINES:
            i = log.find(line, at)
            self.assertGreaterEqual(i, 0, "%s: %r missing after offset %d:\n%s"
                                    % (d.name, line, at, log))
            at = i + len(line)
        for line in bandenv.STARTUP_ANYWHERE:
            self.assertIn(line, log, d.name)
        bad = [l for l in log.splitlines() if "BANDEC_" in l or "[ERROR]" in l]
        self.assertEqual(bad, [], "%s logged errors" % d.name)

    def assert_transfer(self, a, b, nbytes=256 * 1024):
        sent, got = a.transfer(b, nbytes)
        self.assertRegex(sent, r"^sha256 [0-9a-f]{64} bytes %d " % nbytes,
                         "%s -> %s: sender" % (a.name, b.name))
        self.assertEqual(sent.split()[:4], got.split()[:4],
                         "%s -> %s: what arrived differs" % (a.name, b.name))


def main():
    if os.geteuid() != 0:
        print("skipped: needs root for network namespaces")
        sys.exit(77)
    try:
        bandenv.korvane_binary()
    except RuntimeError as e:
        print("skipped: %s" % e)
        sys.exit(77)
    unittest.main(verbosity=2)
