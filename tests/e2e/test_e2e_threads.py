#!/usr/bin/env python3
"""The data plane on two threads (data_threads 2) while the band changes and
the tunnel ends.

TCP transfers run back to back from alpha to beta, each checked by its hash,
while a third device joins and leaves: each peer-set update replaces the
peer table on the main loop while the output thread carries the sends and
the adapter writes of the stream. Then, with a transfer under way, beta is
stopped (an orderly end: status 0, "Exited.") and, restarted, alpha's
adapter is deleted (status 1, in order). Under ThreadSanitizer
(scripts/tsan.sh runs this script with its build) any race between the two
threads ends the process and fails the test.
"""

import os
import signal
import threading

import bandenv
import e2e_case

XFER_BYTES = int(os.environ.get("KOR_THREADS_XFER_BYTES", str(16 << 20)))
XFER_TIMEOUT = 120
THREADS = {"KORVANE_DATA_THREADS": "2"}


class Stream(threading.Thread):
    """Transfers from src to dst, one after the other, until stopped."""

    def __init__(self, band, src, dst):
        super().__init__(daemon=True)
        self.band, self.src, self.dst = band, src, dst
        self.stop = threading.Event()
        self.done, self.failed = 0, []

    def run(self):
        i = 0
        while not self.stop.is_set():
            i += 1
            sent, got = self.src.transfer(self.dst, nbytes=XFER_BYTES, port=5300 + i % 50,
                                          timeout=XFER_TIMEOUT)
            s, g = sent.split(), got.split()
            if len(s) == 6 and s[:4] == g[:4] and s[3] == str(XFER_BYTES):
                self.done += 1
            else:
                self.failed.append((sent, got))


class Threads(e2e_case.BandCase):
    def start_transfer(self, src, dst, port):
        """A long transfer left running: the sink and the sender."""
        sink = self.band.spawn("xfer-sink-%d" % port, dst.ns,
                               [bandenv.PY, bandenv.XFER, "sink", port, XFER_TIMEOUT])
        bandenv.wait_for("the transfer sink", lambda: "listening" in sink.text()
                         or not sink.running(), 10)
        sender = self.band.spawn("xfer-send-%d" % port, src.ns,
                                 [bandenv.PY, bandenv.XFER, "send", dst.band_ip, port,
                                  1 << 40, XFER_TIMEOUT])
        bandenv.wait_for("the transfer to carry data", lambda: dst.proc.running() and
                         self.rx_bytes(dst) > 1 << 20, 30)
        return sink, sender

    def rx_bytes(self, d):
        code, st = d.status_json()
        return st.get("counters", {}).get("n_tun_tx_bytes", 0) if code == 0 else 0

    def test_updates_and_ends_under_traffic(self):
        band = self.band
        a, b = band.add_device("alpha"), band.add_device("beta")
        self.bring_up(a, b, **THREADS)
        for d in (a, b):
            d.wait_log("The data plane runs on 2 threads.")
        self.assertIsNotNone(a.ping_until(b))

        stream = Stream(band, a, b)
        stream.start()
        try:
            c = band.add_device("gamma")
            c.enroll()
            c.start(**THREADS)
            for d in (a, b):
                d.wait_peers(2, timeout=20)
            self.assertIsNotNone(c.ping_until(a))
            band.ctl("remove-device", device="gamma")
            for d in (a, b):
                d.wait_peers(1, timeout=25)
            # At least one whole transfer after the updates.
            n = stream.done
            bandenv.wait_for("a transfer after the updates", lambda: stream.done > n
                             or stream.failed, XFER_TIMEOUT)
        finally:
            stream.stop.set()
            stream.join(XFER_TIMEOUT + 20)
        self.assertEqual(stream.failed, [])
        self.assertGreater(stream.done, 0)
        for d in (a, b):
            self.assertTrue(d.proc.running(), d.name)

        # An orderly end with the stream under way.
        sink, sender = self.start_transfer(a, b, 5400)
        self.assertEqual(b.stop(signal.SIGTERM, timeout=30), 0, b.log())
        self.assertIn("Exited.", b.log())
        sender.stop()
        sink.stop()

        # The adapter deleted with the stream under way ends the tunnel, in
        # order, with status 1.
        b.start(**THREADS)
        b.wait_log("The data plane runs on 2 threads.")
        self.assertIsNotNone(a.ping_until(b, timeout=30))
        sink, sender = self.start_transfer(a, b, 5401)
        a.ns.ip("link del " + bandenv.ADAPTER)
        self.assertEqual(a.proc.wait(30), 1, a.log())
        self.assertIn("Exited.", a.log())
        sender.stop()
        sink.stop()
        for d in (a, b, c):
            self.assertNotIn("WARNING: ThreadSanitizer", d.proc.text("err"), d.name)


if __name__ == "__main__":
    e2e_case.main()
