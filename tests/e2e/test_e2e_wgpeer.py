#!/usr/bin/env python3
"""A standard WireGuard peer (wireguard-go with wg) in the band, also with cookies demanded."""

import os
import re
import shutil
import time
import unittest

import bandenv
import e2e_case

FLOOD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "flood.py")


@unittest.skipUnless(shutil.which("wireguard-go") and shutil.which("wg"),
                     "needs wireguard-go and wireguard-tools")
class StandardPeer(e2e_case.BandCase):
    env = {}

    def test_handshakes_from_either_side_ping_and_tcp(self):
        band = self.band
        dev = band.add_device("alpha")
        self.bring_up(dev, peers=0, **self.env)
        wg = bandenv.WgPeer(band)
        dev.wait_peers(1, timeout=10)  # the service announced the new member

        # korvane starts the handshake: wireguard-go knows no endpoint yet.
        wg.start([dev], endpoints=False)
        self.assertIsNotNone(dev.ping_until(wg))
        self.assertIsNotNone(wg.ping_until(dev))
        self.assertGreater(wg.latest_handshake(dev), 0)
        self.assert_transfer(dev, wg)
        self.assert_transfer(wg, dev)

        # wireguard-go starts it: a restart loses its keys, and it knows
        # where the korvane device listens.
        wg.stop()
        t0 = time.time()
        wg.start([dev], endpoints=True)
        self.assertIsNotNone(wg.ping_until(dev))
        print("%s: wireguard-go's handshake took %.1f s" % (type(self).__name__, time.time() - t0))
        self.assertGreaterEqual(wg.latest_handshake(dev), int(t0))
        if self.env:
            # Its first initiation got a cookie reply; the one with the
            # cookie followed after its retry time.
            self.assertGreaterEqual(time.time() - t0, 4.5)
        self.assertIsNotNone(dev.ping_until(wg))
        self.assert_transfer(wg, dev)
        self.assert_transfer(dev, wg)


@unittest.skipUnless(shutil.which("wireguard-go") and shutil.which("wg"),
                     "needs wireguard-go and wireguard-tools")
class StandardPeerUnderLoad(StandardPeer):
    """The same with cookies always demanded by the korvane device."""
    env = {"KORVANE_HANDSHAKE_LOAD": "0"}


@unittest.skipUnless(shutil.which("wireguard-go") and shutil.which("wg"),
                     "needs wireguard-go and wireguard-tools")
class StandardPeerItselfUnderLoad(e2e_case.BandCase):
    """wireguard-go under load: forged initiations in bursts keep its queue of
    handshake messages long (on one CPU), so it answers the korvane device's
    handshake response with a cookie reply. Its own initiation to korvane then
    completes once korvane's next response carries that cookie."""

    def replies(self, flood):
        seen = re.findall(r"^replies (\d+)$", flood.text(), re.M)
        return int(seen[-1]) if seen else 0

    def test_its_initiation_completes_and_carries_traffic(self):
        band = self.band
        dev = band.add_device("alpha")
        self.bring_up(dev, peers=0)
        wg = bandenv.WgPeer(band)
        dev.wait_peers(1, timeout=10)
        one_cpu = {"GOMAXPROCS": "1"}
        wg.start([dev], endpoints=False, env=one_cpu)
        self.assertIsNotNone(dev.ping_until(wg))

        flood = band.spawn("flood", band.wan, [
            bandenv.PY, FLOOD, "--to", "%s:%d" % (wg.wan_ip, wg.port), "--key", wg.pub,
            "--source", bandenv.STUN_ALT_IP, "--ports", "4", "--rate", "4000", "--burst", "1000",
            "--seconds", "90", "--count-replies"])
        bandenv.wait_for("wireguard-go under load", lambda: self.replies(flood) > 0, 15)

        # A restart loses its keys; it initiates once the new process is
        # under load too (the flood's replies count on), while korvane still
        # holds the old session and waits.
        wg.stop()
        wg.start([dev], endpoints=True, env=one_cpu)
        restarted = self.replies(flood)
        bandenv.wait_for("wireguard-go under load again",
                         lambda: self.replies(flood) > restarted + 100, 15)
        t0 = time.monotonic()
        before = self.replies(flood)
        rtt = None
        while rtt is None and time.monotonic() - t0 < 25:
            rtt = wg.ping(dev, timeout=1)
        took = time.monotonic() - t0
        print("wireguard-go under load reaches korvane after %.1f s (%d cookie replies to the "
              "flood meanwhile)" % (took, self.replies(flood) - before))
        self.assertIsNotNone(rtt, "wireguard-go's handshake did not complete in 25 s")
        # Its first initiation's response drew a cookie reply; the response
        # to its retry carried the cookie.
        self.assertGreaterEqual(took, 4.5)
        self.assertLessEqual(took, 15)
        self.assertGreater(self.replies(flood), before, "wireguard-go was not under load")
        self.assertIsNotNone(dev.ping_until(wg))
        self.assert_transfer(wg, dev)
        self.assert_transfer(dev, wg)
        self.assertTrue(flood.running(), "the flood ended early")
        flood.stop()
        print("flood: %s" % flood.text().strip().splitlines()[-1])


if __name__ == "__main__":
    e2e_case.main()
