#!/usr/bin/env python3
"""No private key, access token or enrollment token shows in any output of a run.

Every scenario searches its logs at the end; this one drives the paths that
handle secrets: enrollment (also a refused, reused token), re-enrollment, the
tunnel with its fetches (first, after an event, unchanged), a fetch with an
access token the service no longer knows, and an orderly end.
"""

import os
import stat

import e2e_case


class Secrets(e2e_case.BandCase):
    def test_no_secret_in_any_output(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        token = band.new_token()
        a.enroll(token)
        b.enroll(token, expect=1)  # used once already
        b.enroll()
        mode = stat.S_IMODE(os.stat(a.band_file()).st_mode)
        self.assertEqual(mode, 0o600)
        self.bring_up(a, b)
        self.assertIsNotNone(a.ping_until(b))

        marks = len(a.log())
        band.ctl("notify")
        a.wait_log("No config changed for the band ID", start=marks, timeout=15)
        band.ctl("remove-device", device="beta")
        b.wait_log("BANDEC_XXXXX: Error status 401", timeout=15)
        for d in (a, b):
            self.assertEqual(d.stop(), 0)
        b.enroll()  # again, with a new key and token
        self.assertGreater(len(band.secrets()), 8)

        # The search itself finds what it looks for.
        canary = os.path.join(band.logs, "canary.log")
        with open(canary, "w") as f:
            f.write("x %s y\n" % next(iter(a.secrets)))
        self.assertEqual([p for p, _ in band.leaked_secrets()], [canary])
        os.unlink(canary)
        self.assertEqual(band.leaked_secrets(), [])


if __name__ == "__main__":
    e2e_case.main()
