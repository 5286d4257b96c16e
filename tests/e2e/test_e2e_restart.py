#!/usr/bin/env python3
"""Orderly ends and restarts; an enrollment killed midway."""

import collections
import json
import os
import signal
import time

import bandenv
import e2e_case


class Restart(e2e_case.BandCase):
    def test_sigterm_ends_in_order_and_a_restart_handshakes_again(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b))

        self.assertEqual(a.stop(signal.SIGTERM), 0, a.log())
        log = a.log()
        end = log.rfind("[INFO] Exited.")
        self.assertGreater(end, 0, log[-1000:])
        stats = [m.start() for m in bandenv.STATS_RE.finditer(log)]
        self.assertTrue(stats and stats[-1] < end, "the statistics line before the end")

        a.start()
        a.wait_peers(1)
        self.assertIsNotNone(a.ping_until(b, timeout=20))
        self.assertIsNotNone(b.ping_until(a, timeout=20))
        self.assertEqual(b.stop(signal.SIGTERM), 0, b.log())

    def test_enrollment_killed_midway_leaves_a_whole_band_file(self):
        band = self.band
        d = band.add_device("delta")
        d.enroll()
        # How long one enrollment process lives, to spread the kills over it.
        p = d.enroll_proc()
        t0 = time.monotonic()
        self.assertEqual(p.wait(30), 0)
        span = time.monotonic() - t0
        d._learn()
        outcomes = collections.Counter()
        for i in range(24):
            before = open(d.band_file(), "rb").read()
            p = d.enroll_proc()
            time.sleep(span * i / 20)  # the kill moment, not a wait
            st = p.stop(signal.SIGKILL)
            after = open(d.band_file(), "rb").read()
            outcomes["killed" if st == -signal.SIGKILL else "done",
                     "new" if after != before else "old"] += 1
            if after != before:
                rec = json.loads(after)
                for k in ("uuid", "name", "jwt", "wireguard_privkey"):
                    self.assertIsInstance(rec.get(k), str, k)
                d.secrets.update({rec["jwt"]: "access token of delta",
                                  rec["wireguard_privkey"]: "private key of delta"})
            else:
                json.loads(before)
        d._learn()
        print("enrollment %.3f s; outcomes %s; enrollment directory %s"
              % (span, dict(outcomes), sorted(os.listdir(d.enroll_dir))))
        # What is left selects and starts a tunnel.
        d.start()
        d.wait_log(bandenv.UPDATE_RE)
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    e2e_case.main()
