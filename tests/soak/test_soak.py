#!/usr/bin/env python3
"""A band under load for a few minutes while everything around it changes.

Three devices (alpha, beta, gamma) carry continuous TCP transfers, each checked
by its hash, and pings, while every few seconds the band's configuration
changes through the control service and is announced on MQTT: a device's
endpoint list is rewritten and restored, the relay endpoint is removed and put
back, a fourth device (delta) joins and leaves, a device's direct port is moved
(the relay carries its traffic) and restored. Once the broker restarts
(stopped by its PID, started again on the same port) and once a device
restarts (SIGTERM, started again).

At the end every process is alive, each device's memory (VmRSS) has stopped
growing over the second half, the packet-buffer cache is bounded, the
statistics lines agree with what was sent, and every transfer arrived whole.
The figures are printed ("SOAK ..." lines).

Environment:
  KOR_SOAK_SECONDS     length of the changing phase (default 180)
  KOR_SOAK_PERIOD      seconds from one configuration change to the next, when
                       the band has settled by then (default 4)
  KOR_SOAK_XFER_BYTES  bytes per TCP transfer (default 16 MiB)
  KOR_SOAK_RSS_BOUND_KIB  VmRSS growth allowed over a run's second half
                       (default 1024; 0: not checked)
  TSAN_OPTIONS, ASAN_OPTIONS, UBSAN_OPTIONS
                       passed on to every korvane (a sanitizer build)
  KORVANE_BIN          the korvane binary (bandenv)
"""

import collections
import os
import re
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import bandenv  # noqa: E402
import e2e_case  # noqa: E402

SECONDS = float(os.environ.get("KOR_SOAK_SECONDS", "180"))
PERIOD = float(os.environ.get("KOR_SOAK_PERIOD", "4"))
XFER_BYTES = int(os.environ.get("KOR_SOAK_XFER_BYTES", str(16 << 20)))
XFER_TIMEOUT = 60

# Memory growth allowed over the second half of a run, after its warm-up (0:
# not checked, for sanitizer builds whose shadow memory grows on its own).
RSS_GROWTH_BOUND_KIB = int(os.environ.get("KOR_SOAK_RSS_BOUND_KIB", "1024"))
# Buffers the cache may hold in any statistics line: the loop keeps its
# receive run (64 buffers offered to the UDP socket) and the buffers of a
# pass (at most 32 reads from the adapter and 32 datagrams, one coalesced
# receive of up to 64 past that) until nothing handed over points into them,
# which with the output thread is up to 8 passes later (its ring of jobs),
# plus the few a handshake or a timer takes, and hands each back; a count
# far above that means they pile up.
PBUF_CACHE_BOUND = 64 + (1 + 8) * (2 * 32 + 64) + 16

# A sanitizer build of korvane gets its options; its reports land in the
# device's .err log.
SANITIZER_ENV = {k: os.environ[k] for k in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS")
                 if k in os.environ}
if SANITIZER_ENV:
    _device_env = bandenv.Device.env
    bandenv.Device.env = lambda self, **extra: _device_env(self, **dict(SANITIZER_ENV, **extra))

UNITS = {"B": 1, "KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30, "TiB": 1 << 40,
         "PiB": 1 << 50, "EiB": 1 << 60}


def size_bounds(text):
    """(low, high) byte bounds of a size text of the statistics line."""
    if text in (None, "0"):
        return 0, 0
    m = re.fullmatch(r"([\d.]+) (\w+)", text)
    v, unit = float(m.group(1)), UNITS[m.group(2)]
    if "." not in m.group(1):
        return int(v) * unit, int(v) * unit
    # One decimal from a single-precision quotient: half a tenth, and a bit.
    slack = 0.06 * unit
    return v * unit - slack, v * unit + slack


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None


class Gate:
    """Keeps transfers away from a device while it restarts."""

    def __init__(self):
        self.cv = threading.Condition()
        self.held = set()
        self.busy = collections.Counter()

    def enter(self, names, stop):
        with self.cv:
            while not stop.is_set() and (self.held & set(names)):
                self.cv.wait(0.2)
            if stop.is_set():
                return False
            for n in names:
                self.busy[n] += 1
            return True

    def leave(self, names):
        with self.cv:
            for n in names:
                self.busy[n] -= 1
            self.cv.notify_all()

    def hold(self, name, timeout):
        deadline = time.monotonic() + timeout
        with self.cv:
            self.held.add(name)
            while self.busy[name]:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise bandenv.Timeout("transfers with %s still running" % name)
                self.cv.wait(left)

    def release(self, name):
        with self.cv:
            self.held.discard(name)
            self.cv.notify_all()


class Transfers(threading.Thread):
    """TCP transfers from one device to another, one after the other."""

    def __init__(self, soak, src, dst, port):
        super().__init__(daemon=True)
        self.soak, self.src, self.dst, self.port = soak, src, dst, port
        self.done = []      # (bytes, seconds) of each complete, matching transfer
        self.failed = []    # what went wrong, per failed transfer

    def one(self, i):
        band = self.soak.band
        sink = band.spawn("xfer-%s-%s.%d" % (self.src.name, self.dst.name, i), self.dst.ns,
                          [bandenv.PY, bandenv.XFER, "sink", self.port, XFER_TIMEOUT])
        bandenv.wait_for("the transfer sink", lambda: "listening" in sink.text()
                         or not sink.running(), 10)
        r = self.src.ns.run(bandenv.PY, bandenv.XFER, "send", self.dst.band_ip, str(self.port),
                            str(XFER_BYTES), str(XFER_TIMEOUT), check=False,
                            timeout=XFER_TIMEOUT + 10)
        if sink.wait(XFER_TIMEOUT) is None:
            sink.stop()
        sent = r.stdout.strip().split()
        got = sink.text().replace("listening\n", "").strip().split()
        if (r.returncode == 0 and len(sent) == 6 and sent[:4] == got[:4]
                and sent[3] == str(XFER_BYTES)):
            return float(sent[5])
        raise AssertionError("sender %s (status %d, %s), sink %s" % (
            sent, r.returncode, r.stderr.strip()[-300:], got))

    def run(self):
        names = (self.src.name, self.dst.name)
        i = 0
        while not self.soak.stop.is_set():
            if not self.soak.gate.enter(names, self.soak.stop):
                break
            i += 1
            try:
                secs = self.one(i)
                self.done.append((XFER_BYTES, secs))
                with self.soak.lock:
                    self.soak.sent[self.src.name] += XFER_BYTES
                    self.soak.received[self.dst.name] += XFER_BYTES
            except Exception as e:  # recorded; the test fails on it at the end
                self.failed.append("%s -> %s #%d: %s" % (self.src.name, self.dst.name, i, e))
            finally:
                self.soak.gate.leave(names)


class Pinger:
    """A ping running in the background, counted at the end."""

    def __init__(self, band, a, b):
        self.name = "%s -> %s" % (a.name, b.name)
        self.p = band.spawn("ping-%s-%s" % (a.name, b.name), a.ns,
                            ["ping", "-n", "-i", "0.2", b.band_ip])

    def finish(self):
        self.p.stop(signal.SIGINT)
        m = re.search(r"(\d+) packets transmitted, (\d+) received", self.p.text())
        return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


class RssSampler(threading.Thread):
    """VmRSS of every running device, twice a second, per run."""

    def __init__(self, soak, devices):
        super().__init__(daemon=True)
        self.soak, self.devices = soak, devices
        self.samples = collections.defaultdict(list)   # (name, run) -> [(t, KiB)]

    def run(self):
        while not self.soak.stop.wait(0.5):
            for d in list(self.devices):
                if d.proc and d.proc.running():
                    v = rss_kib(d.proc.pid)
                    if v is not None:
                        self.samples[d.name, d.runs].append((time.monotonic(), v))


class Soak(e2e_case.BandCase):
    def setUp(self):
        super().setUp()
        self.stop = threading.Event()
        self.gate = Gate()
        self.lock = threading.Lock()
        self.sent = collections.Counter()       # TCP bytes sent, per device
        self.received = collections.Counter()   # TCP bytes received, per device
        self.stats = collections.defaultdict(list)  # device -> [stats of each ended run]
        self.stat_lines = collections.Counter()     # statistics lines checked, per device
        self.changes = collections.Counter()    # configuration changes made, by kind
        self.restarts = collections.Counter()   # broker and device restarts
        self.overrides = set()                  # devices whose endpoints are set by hand

    def tearDown(self):
        self.stop.set()
        super().tearDown()

    # -- steps

    @staticmethod
    def tail(d):
        return "%s\n--- stderr:\n%s" % (d.log()[-2000:], d.proc.text("err")[-6000:])

    def end_run(self, d):
        """SIGTERM to a device; its run must end in order with a statistics line."""
        st = d.stop(signal.SIGTERM)
        self.assertEqual(st, 0, "%s ended with status %s:\n%s" % (d.name, st, self.tail(d)))
        self.assertNotIn("Sanitizer", d.proc.text("err"), self.tail(d))
        lines = [bandenv.parse_stats(m.group(0)) for m in bandenv.STATS_RE.finditer(d.log())]
        self.assertTrue(lines, "%s: no statistics line at the end" % d.name)
        self.assertIn("[INFO] Exited.", d.log()[-300:], d.name)
        # The periodic lines of the run (one a minute after the start, then
        # every five) and the last: counters only grow, the cache stays small.
        for before, after in zip(lines, lines[1:]):
            for k, (v, _) in before.items():
                if k != "n_pbuf_cache_count":
                    self.assertLessEqual(v, after[k][0], "%s: %s went down" % (d.name, k))
        for line in lines:
            self.assertLessEqual(line["n_pbuf_cache_count"][0], PBUF_CACHE_BOUND, d.name)
        self.stats[d.name].append(lines[-1])
        self.stat_lines[d.name] += len(lines)

    def settle(self, devices):
        try:
            self.band.settle(devices, timeout=30)
        except bandenv.Timeout as e:
            tags = self.band.ctl("etags")["etags"]
            raise AssertionError("%s: %s" % (e, "; ".join(
                "%s at %s: cached %s, service %s, applied %s" % (
                    d.name, d.band_ip, d.cached_etag(), tags.get(d.band_ip), d.applied())
                for d in devices))) from None

    def note(self, text):
        sys.stdout.write("SOAK %7.1f s: %s\n" % (time.monotonic() - self.t_start, text))
        sys.stdout.flush()

    def change(self, what, **args):
        self.band.ctl(what, **args)

    def actions(self):
        """The configuration changes, in the order they are made (cyclic)."""
        _, b, c = self.devs
        d = self.delta
        relay = "%s:%d" % (bandenv.SVC_IP, bandenv.RELAY_PORT)

        def endpoints(dev, eps):
            self.change("move-device", device=dev.name, endpoints=eps)
            if eps is None:
                self.overrides.discard(dev.name)
            else:
                self.overrides.add(dev.name)

        def delta_joins():
            d.enroll()
            d.start()
            return [d]

        def delta_leaves():
            self.end_run(d)
            self.change("remove-device", device="delta")
            return []

        return [
            ("beta's endpoints rewritten (relay first)", lambda: endpoints(b, [
                "%s/proxy" % relay, "%s:%d/local" % (b.wan_ip, b.listen_port())])),
            ("relay endpoint removed", lambda: self.change("set-relay", relay=None)),
            ("delta joins", delta_joins),
            ("beta's endpoints as reported", lambda: endpoints(b, None)),
            ("relay endpoint back", lambda: self.change("set-relay", relay=relay)),
            # Nothing listens on the direct port named now: the others reach
            # gamma through the relay, or where its own packets come from.
            ("gamma's direct port moved", lambda: endpoints(c, [
                "%s:%d/local" % (c.wan_ip, 1 + c.listen_port()), "%s/proxy" % relay])),
            ("delta leaves", delta_leaves),
            ("gamma's endpoints as reported", lambda: endpoints(c, None)),
        ]

    def do_change(self, name, fn, settle=True):
        self.note(name)
        extra = fn()
        if extra is not None:
            self.extra = extra
        self.changes[name] += 1
        if settle:
            self.settle(self.devs + self.extra)

    def restart_broker(self, next_change):
        """Broker down and up again; a change made meanwhile arrives after."""
        band = self.band
        self.note("broker restart")
        running = self.devs + self.extra
        marks = {d.name: len(d.log()) for d in running}
        n = band.subscriptions()
        band.stop_broker()
        for d in running:
            d.wait_log("MQTT_sync failed", timeout=10, start=marks[d.name])
        self.do_change(*next_change, settle=False)
        running = self.devs + self.extra
        band.start_broker()
        # A device tries again 30 s after it lost the broker.
        bandenv.wait_for("every device to subscribe again",
                         lambda: band.subscriptions() >= n + len(running), 75, interval=0.2)
        self.change("notify")
        self.settle(running)

    def restart_peer(self, d):
        self.note("%s restarts" % d.name)
        self.gate.hold(d.name, XFER_TIMEOUT + 15)
        try:
            self.end_run(d)
            d.start()
            self.settle(self.devs + self.extra)
            for x in self.devs:
                if x is not d:
                    self.assertIsNotNone(d.ping_until(x, timeout=20), "%s -> %s" % (d.name, x.name))
                    self.assertIsNotNone(x.ping_until(d, timeout=20), "%s -> %s" % (x.name, d.name))
        finally:
            self.gate.release(d.name)

    # -- the test

    def test_band_under_changes_for_a_while(self):
        try:
            self.soak()
        except BaseException:
            self.band.keep_logs = True
            raise

    def soak(self):
        band = self.band
        self.t_start = time.monotonic()
        self.devs = [band.add_device(n) for n in ("alpha", "beta", "gamma")]
        a, b, c = self.devs
        self.delta = band.add_device("delta")
        self.extra = []
        self.bring_up(a, b, c)
        for x, y in ((a, b), (b, c), (c, a)):
            self.assertIsNotNone(x.ping_until(y))

        sampler = RssSampler(self, self.devs)
        sampler.start()
        pings = [Pinger(band, a, b), Pinger(band, b, c), Pinger(band, c, a)]
        flows = [Transfers(self, x, y, 5301 + i)
                 for i, (x, y) in enumerate(((a, b), (b, c), (c, a), (b, a)))]
        for f in flows:
            f.start()

        actions = self.actions()
        t0 = time.monotonic()
        end = t0 + SECONDS
        events = [(t0 + 0.30 * SECONDS, "broker"), (t0 + 0.55 * SECONDS, "peer")]
        restarted = c
        i = 0
        # The restarts happen even when the changes before them ran long.
        while time.monotonic() < end or events:
            slot = time.monotonic()
            if events and (time.monotonic() >= events[0][0] or time.monotonic() >= end):
                kind = events.pop(0)[1]
                if kind == "broker":
                    self.restart_broker(actions[i % len(actions)])
                    i += 1
                    self.restarts["broker"] += 1
                else:
                    self.restart_peer(restarted)
                    self.restarts[restarted.name] += 1
            else:
                self.do_change(*actions[i % len(actions)])
                i += 1
            # The pace of the changes (one every PERIOD s unless the band
            # took longer to settle), not a wait for anything.
            self.stop.wait(max(0.0, min(slot + PERIOD, end) - time.monotonic()))
        soak_seconds = time.monotonic() - t0

        # Back to the band as it began, then let the transfers finish.
        if self.delta in self.extra:
            self.do_change(*actions[6])
        if "gamma" in self.overrides:
            self.do_change(*actions[7])
        if "beta" in self.overrides:
            self.do_change(*actions[3])
        self.stop.set()
        for f in flows:
            f.join(XFER_TIMEOUT + 20)
        sampler.join(5)

        # Every process is alive: the services and the devices, the restarted
        # one in its new run.
        for p in (band.svc, band.broker, band.relay, band.stund):
            self.assertTrue(p and p.running(), "%s ended" % (p and p.name))
        for d in self.devs:
            self.assertTrue(d.proc.running(), "%s ended:\n%s" % (d.name, self.tail(d)))
        self.assertEqual(restarted.runs, 3, "one enrollment, two runs")
        for x, y in ((a, b), (b, c), (c, a), (a, c)):
            self.assertIsNotNone(x.ping_until(y, timeout=15), "%s -> %s at the end" % (x.name,
                                                                                       y.name))
        ping_counts = {p.name: p.finish() for p in pings}

        rss = {k: v for k, v in sampler.samples.items()}
        for d in self.devs:
            self.end_run(d)

        self.report(soak_seconds, flows, ping_counts, rss)
        for name, (sent, got) in ping_counts.items():
            self.assertGreater(got, 0, "ping %s: no answer at all" % name)
        self.check_transfers(flows)
        self.check_memory(rss)
        self.check_stats()

    # -- checks and figures

    def check_transfers(self, flows):
        for f in flows:
            self.assertFalse(f.is_alive(), "%s -> %s: a transfer hangs" % (f.src.name,
                                                                           f.dst.name))
            self.assertEqual(f.failed, [], "incomplete transfers")
            self.assertGreater(len(f.done), 0, "%s -> %s moved nothing" % (f.src.name,
                                                                          f.dst.name))

    def check_memory(self, rss):
        if not RSS_GROWTH_BOUND_KIB:
            return
        for (name, run), s in sorted(rss.items()):
            if len(s) < 40:
                continue  # a run too short to judge (under 20 s)
            t_first, t_last = s[0][0], s[-1][0]
            warm = t_first + 0.2 * (t_last - t_first)
            half = t_first + 0.5 * (t_last - t_first)
            first = [v for t, v in s if warm <= t < half]
            second = [v for t, v in s if t >= half]
            growth = max(second) - max(first)
            self.assertLess(growth, RSS_GROWTH_BOUND_KIB,
                            "%s run %d: VmRSS grew %d KiB over the second half" % (name, run,
                                                                                 growth))

    def check_stats(self):
        tot_rx = tot_tx = 0
        for name, runs in self.stats.items():
            # Counts summed over the device's runs; hi: the largest byte total
            # each counter's size text allows (byte totals are printed rounded).
            s = {k: sum(r[k][0] for r in runs) for k in runs[0]}
            hi = {k: sum(size_bounds(r[k][1])[1] for r in runs) for k in runs[0]}
            tot_rx += s["n_udp_rx_pkts"]
            tot_tx += s["n_udp_tx_pkts"]
            # Every datagram this device receives or sends is a WireGuard
            # message of 32 bytes or more; relayed ones are a part of them; a
            # packet written to the adapter came out of one datagram.
            self.assertLessEqual(s["n_udp_proxy_rx_pkts"], s["n_udp_rx_pkts"], name)
            self.assertLessEqual(s["n_udp_proxy_tx_pkts"], s["n_udp_tx_pkts"], name)
            self.assertLessEqual(s["n_tun_tx_pkts"], s["n_udp_rx_pkts"], name)
            self.assertGreaterEqual(hi["n_udp_tx_pkts"], 32 * s["n_udp_tx_pkts"], name)
            self.assertGreaterEqual(hi["n_udp_rx_pkts"], 32 * s["n_udp_rx_pkts"], name)
            if name == "delta":
                continue
            for k in ("n_udp_rx_pkts", "n_udp_tx_pkts", "n_tun_rx_pkts", "n_tun_tx_pkts"):
                self.assertGreater(s[k], 0, "%s: %s" % (name, k))
            # What the transfers sent left through the adapter, and what they
            # received came in through it (IP and TCP headers on top).
            self.assertGreaterEqual(hi["n_tun_rx_pkts"], self.sent[name], name)
            self.assertGreaterEqual(hi["n_tun_tx_pkts"], self.received[name], name)
        # Nobody but the devices sends to their listen ports, and the relay only
        # forwards: the band cannot receive more datagrams than it sent.
        self.assertLessEqual(tot_rx, tot_tx, "datagrams received > sent across the band")

    def report(self, soak_seconds, flows, ping_counts, rss):
        out = sys.stdout
        moved = sum(n for f in flows for n, _ in f.done)
        out.write("SOAK duration %.1f s, %d configuration changes, restarts: %s\n" % (
            soak_seconds, sum(self.changes.values()),
            ", ".join("%s %d" % kv for kv in sorted(self.restarts.items()))))
        out.write("SOAK changes: %s\n" % ", ".join("%s %d" % kv
                                                 for kv in sorted(self.changes.items())))
        for f in flows:
            secs = sum(t for _, t in f.done)
            out.write("SOAK transfer %s -> %s: %d complete, %d failed, %.1f MiB, %.1f MiB/s\n" % (
                f.src.name, f.dst.name, len(f.done), len(f.failed),
                sum(n for n, _ in f.done) / 2 ** 20,
                sum(n for n, _ in f.done) / 2 ** 20 / secs if secs else 0))
        out.write("SOAK bytes moved by TCP: %.1f MiB\n" % (moved / 2 ** 20))
        for name, (sent, got) in sorted(ping_counts.items()):
            out.write("SOAK ping %s: %d sent, %d answered\n" % (name, sent, got))
        for (name, run), s in sorted(rss.items()):
            out.write("SOAK rss %s run %d: start %d KiB, end %d KiB, max %d KiB (%d samples)\n"
                      % (name, run, s[0][1], s[-1][1], max(v for _, v in s), len(s)))
        out.write("SOAK statistics lines checked: %s\n" % ", ".join(
            "%s %d" % kv for kv in sorted(self.stat_lines.items())))
        for name, runs in sorted(self.stats.items()):
            for i, r in enumerate(runs):
                out.write("SOAK stats %s #%d: %s\n" % (name, i + 1, " ".join(
                    "%s %d%s" % (k, v[0], " (%s)" % v[1] if v[1] else "")
                    for k, v in r.items())))
        out.flush()


if __name__ == "__main__":
    e2e_case.main()
