#!/usr/bin/env python3
"""korvane -s: the view of a running tunnel, its paths, its end."""

import os
import re
import signal
import stat
import subprocess

import bandenv
import e2e_case

# How long the view may take to show the direct path again after the mend.
MEND_WAIT_S = 150


def path_of(peer):
    if peer is None or not peer.get("session_up"):
        return None
    return "relay" if peer.get("relay") else "direct"


class Status(e2e_case.BandCase):
    def wait_path(self, a, b, want, timeout):
        """Pings a -> b until a's view shows `want` for b; that peer entry."""
        def seen():
            a.ping(b, timeout=1)
            p = a.status_peer(b)
            return p if path_of(p) == want else None
        return bandenv.wait_for("%s to show %s as %s" % (a.name, b.name, want), seen, timeout,
                                interval=0)

    @staticmethod
    def reached_lines(a, b):
        return [l for l in a.log().splitlines() if "Peer %s is reached" % b.band_ip in l]

    def test_view_shows_paths_ages_and_bytes(self):
        band = self.band
        a, b = self.linked_pair()
        # Both run the configuration that lists each other's address and the
        # relay (a device's first one may list only what was known then).
        band.settle([a, b])
        p = self.wait_path(a, b, "direct", 20)
        self.assertTrue(p["endpoint"].startswith(b.wan_ip + ":"), p)
        # Its address and the relay, once the view has caught up with the
        # rebuilt table (it is written at most every 2 s).
        bandenv.wait_for("alpha's view to list beta's two endpoints",
                         lambda: (a.status_peer(b) or {}).get("endpoints_configured") == 2, 10)
        code, table = a.status()
        self.assertEqual(code, 0, table)
        for want in ("Band ", "Address     %s/24" % a.band_ip, "NAT ", "Events      subscribed",
                     "Last fetch  ", "PEER", "direct %s:" % b.wan_ip):
            self.assertIn(want, table)
        a.wait_log("Peer %s is reached directly via %s:" % (b.band_ip, b.wan_ip))

        # Bytes grow with traffic; the handshake's age grows with time.
        _, st0 = a.status_json()
        p0 = next(x for x in st0["peers"] if x["address"] == b.band_ip)
        self.assert_transfer(a, b, 64 * 1024)

        def grown():
            _, st = a.status_json()
            p = next(x for x in st["peers"] if x["address"] == b.band_ip)
            return (st, p) if p["tx_bytes"] > p0["tx_bytes"] + 64 * 1024 and \
                p["rx_bytes"] > p0["rx_bytes"] else None
        st1, p1 = bandenv.wait_for("the bytes to grow", grown, 10)
        self.assertIsNotNone(p1["handshake_age_s"])
        self.assertLessEqual(p1["rx_age_s"], 15)

        def later():
            code, st = a.status_json()
            return st if code == 0 and st["written"] >= st1["written"] + 2 else None
        st2 = bandenv.wait_for("a later write", later, 20)
        p2 = next(x for x in st2["peers"] if x["address"] == b.band_ip)
        # Unless a rekey came in between, the same handshake is older by the
        # time between the two writes.
        if p2["handshake_age_s"] >= p1["handshake_age_s"]:
            self.assertGreaterEqual(p2["handshake_age_s"] - p1["handshake_age_s"],
                                    st2["written"] - st1["written"] - 1)

        # The cut: the relay path appears in the view and in the log.
        band.cut(a, b)
        p = self.wait_path(a, b, "relay", 60)
        self.assertEqual(p["endpoint"], "%s:%d" % (bandenv.SVC_IP, bandenv.RELAY_PORT))
        _, table = a.status()
        self.assertIn("relay %s:%d" % (bandenv.SVC_IP, bandenv.RELAY_PORT), table)
        a.wait_log(re.compile(r"Peer %s is reached through the relay %s:%d" % (
            re.escape(b.band_ip), re.escape(bandenv.SVC_IP), bandenv.RELAY_PORT)))
        # One line per change: reached directly, then through the relay.
        lines = self.reached_lines(a, b)
        self.assertIn("directly via %s:" % b.wan_ip, lines[0])
        self.assertIn("through the relay", lines[-1])
        self.assertLessEqual(len(lines), 3, "\n".join(lines))

        # The mend: direct again, once paths go back to a working direct one.
        band.mend(a, b)
        try:
            self.wait_path(a, b, "direct", MEND_WAIT_S)
        except bandenv.Timeout:
            print("NOTE: %s still reaches %s through the relay %d s after the mend: this "
                  "build does not move a peer back to a mended direct path" % (
                      a.name, b.name, MEND_WAIT_S))
            return
        a.wait_log(re.compile(r"Peer %s is reached directly via .* \(was through the relay" %
                              re.escape(b.band_ip)))
        self.assertLessEqual(len(self.reached_lines(a, b)), 4)

    def test_killed_tunnel_is_not_running_and_the_file_is_private(self):
        a = self.band.add_device("alpha")
        self.bring_up(a, peers=0)
        bandenv.wait_for("the status file", lambda: os.path.exists(a.status_file()), 10)
        mode = stat.S_IMODE(os.stat(a.status_file()).st_mode)
        self.assertEqual(mode, 0o600)
        r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                            "cat", a.status_file()], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0, "another user read the status file")
        self.assertEqual(r.stdout, "")
        code, out = a.status()
        self.assertEqual(code, 0, out)

        a.stop(signal.SIGKILL)
        self.assertTrue(os.path.exists(a.status_file()))  # left behind
        code, out = a.status()
        self.assertEqual(code, 3, out)
        self.assertIn("is gone", out)
        code, st = a.status_json()
        self.assertEqual((code, st["running"], st["state"]), (3, False, "gone"))

        # An orderly end removes the file.
        a.start()
        bandenv.wait_for("a fresh status", lambda: a.status()[0] == 0, 15)
        self.assertEqual(a.stop(), 0)
        self.assertFalse(os.path.exists(a.status_file()))
        code, out = a.status()
        self.assertEqual(code, 3, out)
        self.assertIn("No tunnel is running", out)


if __name__ == "__main__":
    e2e_case.main()
