#!/usr/bin/env python3
"""The machine resumes from sleep under a running tunnel.

Through the clock seam (boottime_shim.cc), alpha's CLOCK_BOOTTIME jumps ten
minutes ahead of its CLOCK_MONOTONIC, as a suspend leaves them. alpha takes
it for a resume at once: it tests its NAT again and fetches the
configuration within a few seconds, and renegotiates its session with beta
at once (a session that slept through its lifetime is dead at the other
end), instead of at the next rekey two minutes on.
"""

import time

import bandenv
import e2e_case


class Resume(e2e_case.BandCase):
    def test_resume_is_noticed(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        a.enroll()
        b.enroll()
        a.start_with_clock_seam()
        b.start()
        band.settle([a, b])
        self.assertIsNotNone(a.ping_until(b))
        # A session some seconds old, so that a new handshake shows.
        bandenv.wait_for("alpha's session with beta to be 6 s old", lambda: (
            lambda p: p is not None and (p.get("handshake_age_s") or 0) >= 6)(a.status_peer(b)),
            20, interval=0.5)
        mark = len(a.log())
        a.sleep(600)
        t0 = time.monotonic()
        a.wait_log("The machine resumed after 600 s asleep", timeout=10, start=mark)
        a.wait_log("STUN client test completed.", timeout=10, start=mark)
        a.wait_log("Fetching the config for the band ID", timeout=10, start=mark)
        print("resume: NAT test and fetch %.1f s after it" % (time.monotonic() - t0))
        self.assertLessEqual(time.monotonic() - t0, 8)
        try:
            bandenv.wait_for("a new session", lambda: (
                lambda p: p is not None and p.get("handshake_age_s") is not None
                and p["handshake_age_s"] <= 2 and p["session_up"])(a.status_peer(b)),
                8, interval=0.5)
        except bandenv.Timeout:
            self.fail("no new session with beta 8 s after the resume: %s" % a.status_peer(b))
        print("resume: new session with beta %.1f s after it" % (time.monotonic() - t0))
        self.assertIsNotNone(a.ping_until(b, timeout=5))


if __name__ == "__main__":
    e2e_case.main()
