#!/usr/bin/env python3
"""A standard WireGuard peer (wireguard-go with wg) in the band, also with cookies demanded."""

import shutil
import time
import unittest

import bandenv
import e2e_case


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


if __name__ == "__main__":
    e2e_case.main()
