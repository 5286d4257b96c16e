#!/usr/bin/env python3
"""korvane.exe under wine, end to end against the test tree's real servers.

The control service over TLS, mosquitto, stund and the relay run in the
band's wan namespace (tests/e2e/bandenv.py); each wine device is a namespace
on it with a wine prefix and a wine server of its own (wine_e2e.py). The
command line and enrollment run korvane.exe itself; the tunnel runs
korvane_wine.exe, the same program with the adapter's address step answered
for wine (wine_e2e_iphlpapi.cc), over the Wintun test double.

Run by scripts/test-windows.sh, which sets KORVANE_EXE, KORVANE_WINE_EXE,
KORVANE_WINTUN_DOUBLE, KORVANE_WINE_TEMPLATE, KORVANE_CERT_STORE_TOOL and
KORVANE_BIN (the Linux program, for the texts to compare with). Exits 77
(skipped) without root.
"""

import json
import os
import re
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import bandenv  # noqa: E402
import e2e_case  # noqa: E402
import wine_e2e  # noqa: E402

LOG_SECONDS = re.compile(r"^\S+, \d+ \S+ \d+ [\d:]+ GMT \[([\d.]+)\] (.*)$", re.M)


def normalized(text, prog):
    """Output as a Linux terminal shows it: LF line ends, the program called PROG."""
    return text.replace("\r\n", "\n").replace(prog, "PROG")


def timed(log, text, start=0):
    """Seconds since the first record of the first line at or after `start` holding `text`."""
    for m in LOG_SECONDS.finditer(log, start):
        if text in m.group(2):
            return float(m.group(1)), m.end()
    return None, None


class WineBand(e2e_case.BandCase):
    def setUp(self):
        # Runs after the band's own clean-up: no Windows process outlives it.
        self.addCleanup(self.no_wine_left)
        super().setUp()

    def no_wine_left(self):
        under = os.path.join(self.band.work, "wine")
        left = []
        try:
            bandenv.wait_for("the wine processes to end",
                             lambda: not wine_e2e.wine_processes(under), 10)
        except bandenv.Timeout:
            left = wine_e2e.wine_processes(under)
            for pid in left:
                os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "Windows processes outlived the band")

    def wine_device(self, name, exe_var="KORVANE_EXE"):
        d = wine_e2e.WineDevice(self.band, name, exe_var=exe_var)
        self.band.devices.append(d)
        return d

    def test_command_line_as_on_linux(self):
        w = self.wine_device("wcli")
        linux = self.band.korvane
        cases = [["-v"], ["-h"], ["--help"], ["-x"], ["--bogus"], ["-e"], ["-e", "token"], ["-D"]]
        for args in cases:
            r = bandenv.sh(linux, *args, check=False)
            want = (r.returncode, normalized(r.stdout, linux), normalized(r.stderr, linux))
            st, out, err = w.run(*args)
            got = (st, normalized(out, w.exe), normalized(err, w.exe))
            # The program names itself as it was called: a Windows path here.
            got = tuple(re.sub(r"Z:\\\S*korvane\.exe", "PROG", x) if isinstance(x, str) else x
                        for x in got)
            self.assertEqual(got, want, "korvane.exe %s" % " ".join(args))

    def test_enrollment_as_on_linux(self):
        w = self.wine_device("wenroll")
        lin = self.band.add_device("lenroll")
        p = w.enroll()
        lin.enroll()
        self.assertTrue(os.path.isfile(w.band_file()), w.band_file())
        self.assertTrue(w.enroll_dir.endswith(os.path.join(
            "drive_c", "users", os.environ.get("USER", "root"), "AppData", "Roaming",
            "Pelgrin Networks", "Korvane", "enroll")))
        got, want = w.read_band_file(), lin.read_band_file()
        self.assertEqual(sorted(got), sorted(want), "the band file's fields")
        for k in want:
            self.assertIsInstance(got[k], type(want[k]), k)
        for k in ("band_uuid", "band_name", "private_mask", "api_host"):
            if k in want:
                self.assertEqual(got[k], want[k], k)
        self.assertNotEqual(got.get("wireguard_privkey"), want.get("wireguard_privkey"))
        self.assertIn("Enrolled in the band: e2e", p.text())
        # What it printed holds no secret (also checked for every log at the end).
        out = p.text() + p.text("err")
        for secret in (self.band.tokens[0], got.get("jwt"), got.get("wireguard_privkey")):
            self.assertNotIn(secret, out)

    def test_trust_in_the_certificate_store(self):
        # No CA bundle: the system ROOT store decides. The service's own
        # test CA is trusted only once it is in the store; a named CA bundle
        # still overrides the store; the name is checked as on Linux.
        band = self.band
        w = self.wine_device("wstore")
        tool = os.environ["KORVANE_CERT_STORE_TOOL"]
        other = os.path.join(band.work, "other-ca.pem")
        bandenv.sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=another test CA",
                   "-days", "2", "-keyout", os.path.join(band.work, "other-ca.key"),
                   "-out", other)

        def enroll(**env):
            p = w.enroll_proc(**env)
            st = p.wait(60)
            return st, p.text() + p.text("err")

        no_bundle = {"KORVANE_CA_BUNDLE": ""}
        st, out = enroll(**no_bundle)
        self.assertEqual(st, 1, out)
        self.assertRegex(out, r"certificate verify failed|unable to get local issuer", out)
        # The chain engine's verdict, with what a user can do about it.
        self.assertRegex(out, r"Cannot reach \S+: TLS failed: the server's certificate is not "
                         r"trusted \(.*\); if its CA is your own, name the CA's PEM file in "
                         r"the ca_bundle setting", out)
        self.assertEqual(w.wine(tool, "has", wine_e2e.windows_path(band.ca))[0], 1)

        self.assertEqual(w.wine(tool, "add", wine_e2e.windows_path(band.ca)), (0, "added\n"))
        self.assertEqual(w.wine(tool, "has", wine_e2e.windows_path(band.ca))[0], 0)
        cases = [
            ("a CA bundle that does not hold the service's CA",
             dict(KORVANE_CA_BUNDLE=wine_e2e.windows_path(other)), 1),
            # The service's certificate names 10.201.0.1; 10.201.0.2 reaches
            # the same service.
            ("another name for the same server",
             dict(no_bundle, KORVANE_API_HOST=bandenv.STUN_IP), 1),
            ("the store alone", no_bundle, 0),
        ]
        for what, env, want in cases:
            st, out = enroll(**env)
            self.assertEqual(st, want, "%s:\n%s" % (what, out))
        self.assertTrue(os.path.isfile(w.band_file()))
        # A root that the Disallowed store names is refused, as by every
        # program that the system's chain engine serves.
        self.assertEqual(w.wine(tool, "disallow", wine_e2e.windows_path(band.ca)),
                         (0, "disallowed\n"))
        st, out = enroll(**no_bundle)
        self.assertEqual(st, 1, out)
        self.assertRegex(out, r"Cannot reach \S+: TLS failed: the server's certificate is not "
                         r"(trusted|accepted)", out)

    def test_tunnel_start_event_and_orderly_end(self):
        band = self.band
        w = self.wine_device("wtun", exe_var="KORVANE_WINE_EXE")
        w.enroll()
        w.start()  # returns once the broker holds the subscription
        w.wait_log("Completed to update the wireguard peers information.")
        # The device logs its subscription with the broker's SUBACK, a
        # service round after the broker took it.
        w.wait_log("Subscribed to /band/")
        self.assert_startup_log(w)
        log = w.log()
        self.assertRegex(log, r"STUN client test completed\. \(nat_type OPEN mapped_addr %s\)"
                         % re.escape(w.wan_ip))
        self.assertIn("band [INFO] wintun v", log)
        # The first fetch is cached with the service's tag for this device.
        band.settle([w])
        etag = band.ctl("etags")["etags"][w.band_ip]
        self.assertEqual(w.cached_etag(), etag.strip('"'))

        # An event: the fetch follows about 3 s later and sends the tag back.
        mark = len(w.log())
        band.ctl("requests", clear=True)
        band.ctl("notify")
        w.wait_log("Received publish(", start=mark, timeout=10)
        w.wait_log("No config changed for the band ID", start=mark, timeout=15)
        log = w.log()
        t_event, at = timed(log, "Received publish(", mark)
        t_fetch, _ = timed(log, "Fetching the config for the band ID", at)
        self.assertIsNotNone(t_fetch, log[mark:])
        self.assertGreaterEqual(t_fetch - t_event, 2.5, log[mark:])
        self.assertLessEqual(t_fetch - t_event, 6.0, log[mark:])
        confs = [r for r in band.ctl("requests")["requests"] if r["path"] == "/api/band/conf"]
        self.assertEqual([r["headers"].get("if-none-match") for r in confs], [etag])

        # Ctrl-C as wine delivers it (SIGINT to the process): the orderly end.
        w.proc.p.send_signal(signal.SIGINT)
        st = w.proc.wait(20)
        log = w.log()
        self.assertEqual(st, 0, log)
        self.assertIsNotNone(w.stats(), log)
        self.assertEqual(log.rstrip().splitlines()[-1].split("] ", 1)[1], "band [INFO] Exited.")
        self.assertNotIn("[ERROR]", log)


if __name__ == "__main__":
    for var in ("KORVANE_EXE", "KORVANE_WINE_EXE", "KORVANE_WINTUN_DOUBLE",
                "KORVANE_WINE_TEMPLATE", "KORVANE_CERT_STORE_TOOL"):
        if not os.environ.get(var):
            print("skipped: %s is not set (scripts/test-windows.sh sets it)" % var)
            sys.exit(77)
    e2e_case.main()
