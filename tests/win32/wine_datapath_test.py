#!/usr/bin/env python3
"""korvane.exe's data path under wine, against a Linux korvane device.

The wine device (wine_e2e.WineDevice: a namespace on the band's wan with a
wine prefix and server of its own) runs korvane.exe over the Wintun test
double joined to a network (KORTEST_WINTUN_NET): the double's rings are one
UDP socket in the namespace, and tun_bridge.py turns it into the TUN device
kv0 with the device's band address, which the double also names as the
adapter's interface (KORTEST_WINTUN_NET_IF), so that the program's own IP
Helper calls find it. Ping and TCP transfers checked by their hash then run
between that namespace and a Linux device, first directly, then through the
relay with the direct path cut, in the form without UDP offloads (which
wine lacks: one Winsock call per datagram); at the orderly end both
statistics lines must tell the traffic that crossed. And the adapter removed under an idle
tunnel (the double told so through the TUN bridge) ends korvane.exe in
order with status 1.

Run by scripts/test-windows.sh with KORVANE_WINE_EXE, KORVANE_WINTUN_DOUBLE,
KORVANE_WINE_TEMPLATE and KORVANE_BIN set; exits 77 (skipped) without root
or without them.
"""

import os
import re
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import bandenv  # noqa: E402
import e2e_case  # noqa: E402

try:
    import wine_e2e  # noqa: E402
except ImportError:
    wine_e2e = None

TUN_BRIDGE = os.path.join(HERE, "tun_bridge.py")
BRIDGE_PORT = 47321  # in the wine device's own namespace
MTU = 1420
NBYTES = 256 * 1024
SIZE_RE = re.compile(r"^([\d.]+) (B|KiB|MiB|GiB)$")


def size_bytes(text):
    """The bytes of a statistics size ("1.5 KiB"), to within its rounding."""
    m = SIZE_RE.match(text)
    return float(m.group(1)) * {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}[m.group(2)]


class WineNetDevice(wine_e2e.WineDevice if wine_e2e else object):
    """A wine device whose adapter is the TUN device kv0 in its namespace.

    It runs korvane_wine.exe: korvane.exe with the IP Helper calls of the
    adapter's set-up that wine lacks answered (wine_e2e_iphlpapi.cc)."""

    def __init__(self, band, name, **kw):
        kw.setdefault("exe_var", "KORVANE_WINE_EXE")
        super().__init__(band, name, **kw)

    def start(self, subscribed=True, **env):
        # Only the band's IPv4 packets cross the adapter: no IPv6 of the
        # system's own to count apart.
        for k in ("all", "default"):
            self.ns.run("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % k)
        self.bridge = self.band.spawn("%s.tun_bridge" % self.name, self.ns,
                                      [bandenv.PY, TUN_BRIDGE, bandenv.ADAPTER,
                                       "%s/24" % self.band_ip, str(MTU), str(BRIDGE_PORT)])
        bandenv.wait_for("the TUN bridge of %s" % self.name,
                         lambda: "ready" in self.bridge.text() or self.band._ended(self.bridge),
                         10)
        return super().start(subscribed, KORTEST_WINTUN_NET="127.0.0.1:%d" % BRIDGE_PORT,
                             KORTEST_WINTUN_NET_IF=bandenv.ADAPTER, **env)

    def bridge_counts(self):
        """Stops the TUN bridge: (packets into the adapter, packets out of it)."""
        self.bridge.stop()
        m = re.search(r"tun->udp (\d+) udp->tun (\d+)", self.bridge.text())
        if not m:
            raise AssertionError("no counts from the TUN bridge:\n" + self.bridge.text())
        return int(m.group(1)), int(m.group(2))


class WineDataPath(e2e_case.BandCase):
    def pings(self, a, b, n=5):
        for _ in range(n):
            self.assertIsNotNone(a.ping(b, timeout=3), "%s -> %s" % (a.name, b.name))

    def test_ping_and_transfers_direct_then_relayed(self):
        band = self.band
        w = WineNetDevice(band, "wdata")
        band.devices.append(w)
        lin = band.add_device("ldata")
        w.enroll()
        lin.enroll()
        w.start()
        lin.start()
        band.settle([w, lin], timeout=60)
        self.assertIn("band [INFO] wintun v", w.log())
        self.assert_startup_log(w)
        # Wine offers no UDP offloads: what follows runs in the fallback
        # form, a Winsock call per datagram each way.
        offloads = [l for l in w.log().splitlines() if "UDP offloads:" in l]
        self.assertEqual(len(offloads), 1, w.log())
        self.assertIn("UDP offloads: send segmentation off (", offloads[0])
        self.assertIn(", receive coalescing off (", offloads[0])
        print(offloads[0].split("] ", 1)[1])

        # Direct: the relay carries at most the odd handshake.
        self.assertIsNotNone(w.ping_until(lin, timeout=30))
        self.assertIsNotNone(lin.ping_until(w, timeout=10))
        relayed = band.relay_count(w, lin) + band.relay_count(lin, w)
        self.pings(w, lin)
        self.pings(lin, w)
        self.assert_transfer(w, lin, NBYTES)
        self.assert_transfer(lin, w, NBYTES)
        direct_growth = band.relay_count(w, lin) + band.relay_count(lin, w) - relayed
        self.assertLess(direct_growth, 20, "the direct phase went through the relay")

        # The direct path cut: the same through the relay.
        band.cut(w, lin)
        w.ping_until(lin, timeout=30)
        self.pings(w, lin)
        self.pings(lin, w)
        before = band.relay_count(w, lin), band.relay_count(lin, w)
        self.assert_transfer(w, lin, NBYTES)
        self.assert_transfer(lin, w, NBYTES)
        self.assertGreater(band.relay_count(w, lin) - before[0], NBYTES // MTU)
        self.assertGreater(band.relay_count(lin, w) - before[1], NBYTES // MTU)

        # The orderly ends (Ctrl-C as wine delivers it, twice: the second
        # one during the end changes nothing; SIGTERM on Linux).
        w.proc.p.send_signal(signal.SIGINT)
        w.wait_log("Stop requested; closing the tunnel.")
        w.proc.p.send_signal(signal.SIGINT)
        self.assertEqual(w.proc.wait(30), 0, w.log())
        self.assert_orderly_end(w)
        into, out_of = w.bridge_counts()
        w_to_lin = band.relay_count(w, lin)
        self.assertEqual(lin.stop(), 0, lin.log())
        ws, ls = w.stats(), lin.stats()
        self.assertIsNotNone(ws, w.log())
        self.assertIsNotNone(ls, lin.log())
        print("wine device: %s\nlinux device: %s" % (ws, ls))

        # The wine device's adapter counted each packet that crossed it.
        self.assertEqual(ws["n_tun_rx_pkts"][0], into, ws)
        self.assertEqual(ws["n_tun_tx_pkts"][0], out_of, ws)
        self.assertEqual(ws["n_no_ipv4_hdr"][0], 0, ws)
        # Both transfers each way, twice, and the pings, in both adapters.
        for st in (ws, ls):
            for k in ("n_tun_rx_pkts", "n_tun_tx_pkts"):
                self.assertGreaterEqual(size_bytes(st[k][1]), 2 * NBYTES, (k, st))
            for k in ("n_udp_proxy_rx_pkts", "n_udp_proxy_tx_pkts"):
                self.assertGreater(st[k][0], NBYTES // MTU, (k, st))
        # What one side received, the other sent (the cut drops some sends).
        for a, b in ((ws, ls), (ls, ws)):
            self.assertLessEqual(a["n_udp_rx_pkts"][0], b["n_udp_tx_pkts"][0], (a, b))
        # Everything the relay took from the wine device reached the Linux one.
        self.assertEqual(ls["n_udp_proxy_rx_pkts"][0], w_to_lin, ls)

    def test_adapter_removed_while_idle_ends_in_order(self):
        w = WineNetDevice(self.band, "wgone")
        self.band.devices.append(w)
        w.enroll()
        w.start()
        w.wait_log("Completed to update the wireguard peers information.")
        mark = len(w.log())
        os.kill(w.bridge.pid, signal.SIGUSR1)
        bandenv.wait_for("the adapter's removal", lambda: "gone sent" in w.bridge.text(), 10)
        self.assertEqual(w.proc.wait(30), 1, w.log())
        self.assertIn("BANDEC_XXXXX: The Wintun adapter is gone: 38 ", w.log()[mark:])
        self.assert_orderly_end(w)

    def assert_orderly_end(self, d):
        """The statistics line, then "Exited." as the last line."""
        log = d.log()
        self.assertIsNotNone(d.stats(), log)
        self.assertEqual(log.rstrip().splitlines()[-1].split("] ", 1)[1], "band [INFO] Exited.",
                         log)


if __name__ == "__main__":
    if wine_e2e is None:
        print("skipped: tests/win32/wine_e2e.py is not there")
        sys.exit(77)
    for var in ("KORVANE_WINE_EXE", "KORVANE_WINTUN_DOUBLE", "KORVANE_WINE_TEMPLATE"):
        if not os.environ.get(var):
            print("skipped: %s is not set (scripts/test-windows.sh sets it)" % var)
            sys.exit(77)
    e2e_case.main()
