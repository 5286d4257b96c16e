#!/usr/bin/env python3
"""Large-band benchmark: one korvane device in bands of 1, 1,000 and 10,000 peers.

For each size a local band is built (tests/e2e/bandenv.py: control service,
broker and STUN server on a "wan" bridge) with two korvane devices, alpha
and beta, and the rest of the band made of silent members (the service's
add-synthetic: random keys, one endpoint each in 198.18.0.0/15, which the wan
drops). Alpha lists every member; beta is its one live peer. Per size it
prints

  update      the first full peer-set update (every peer created) and an
              unchanged one (a member renamed, announced by an event): total
              time, passes of the main loop and the longest pass, from
              alpha's debug line
  stall       the largest ping round trip beta -> alpha while that unchanged
              update runs, above the median (a probe of the main loop)
  tcp         iperf3 TCP throughput alpha -> beta through the tunnel:
              --tcp-runs short runs (5 of 3 s), all printed, the median
              taken; the band of the first size (the anchor) stays up, and
              for every other size its runs alternate with as many of the
              anchor's, whose median the tcp RATIO divides by
  ramp        alpha's CPU share and UDP datagrams per second sent, with no
              traffic, while the silent peers are still sought at the full
              rate (first contacts and their retries)
  back-off    how long it took until alpha's peer timer logged that it has
              backed off from every silent peer (at most --settle seconds)
  idle        the same figures as ramp once the back-off has settled: the
              steady state of a band with that many silent members
  rss         alpha's resident set (VmRSS) after all that

and at the end RATIO lines against the 1-peer figures of the same run
(tcp: higher is better; idle CPU, datagrams, RSS and stall: lower), plus
rss_per_peer_kib, the RSS growth per listed peer. The timer spreads its
initiations to silent peers (a few dozen per second), so with 10,000 of them
the back-off takes about six minutes to settle, and a default run takes
about ten. A benchmark, not a test: nothing is asserted.
Run as root.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import bandenv  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
BAND_NETWORK = "10.202.0.0/16"
SILENT_NET = "198.18.0.0/15"
TOOK_RE = re.compile(r"The peer-set update took ([\d.]+) ms in (\d+) passes, "
                     r"the longest ([\d.]+) ms \((in place|new table)\)")
PING_LINE = re.compile(r"time=([\d.]+) ms")
BACKED_OFF = "The peer timer has backed off from every silent peer."


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def vm_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def udp_out_datagrams(ns):
    """The namespace's UDP OutDatagrams counter (/proc/net/snmp)."""
    r = ns.run("cat", "/proc/net/snmp")
    rows = [l.split() for l in r.stdout.splitlines() if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("OutDatagrams")])


def idle_window(dev, seconds):
    """Alpha's CPU share (%) and UDP datagrams sent per second over `seconds`."""
    c0, u0, t0 = cpu_seconds(dev.proc.pid), udp_out_datagrams(dev.ns), time.monotonic()
    time.sleep(seconds)
    c1, u1, t1 = cpu_seconds(dev.proc.pid), udp_out_datagrams(dev.ns), time.monotonic()
    return 100.0 * (c1 - c0) / (t1 - t0), (u1 - u0) / (t1 - t0)


def took(dev, start):
    """The update lines (total ms, passes, longest ms, kind) logged after `start`."""
    return [(float(t), int(p), float(l), k) for t, p, l, k in TOOK_RE.findall(dev.log()[start:])]


def tcp_mbit(band, a, b, seconds):
    srv = band.spawn("iperf3-scale", b.ns, ["iperf3", "-s", "-1", "-B", b.band_ip, "-p", "5201"])
    bandenv.wait_for("iperf3 server", lambda: b.ns.listening("tcp", b.band_ip + ":5201")
                     or band._ended(srv), 10)
    r = a.ns.run("iperf3", "-c", b.band_ip, "-p", "5201", "-t", str(seconds), "-J",
                 check=False, timeout=seconds + 30)
    srv.wait(10)
    srv.stop()
    try:
        s = json.loads(r.stdout)["end"]["sum_received"]
        return s["bytes"] * 8 / s["seconds"] / 1e6
    except (ValueError, KeyError) as e:
        print("iperf3 failed: %s %s" % (e, r.stderr.strip()[:300]))
        return 0.0


def one_size(n, args, anchor=None, keep=False):
    """Figures of one band in which alpha lists `n` peers, and with `keep`
    the band, alpha and beta, left running. With an `anchor` (such a band
    of the first size) the TCP runs alternate between the two bands."""
    band = bandenv.Band(relay=False, network=BAND_NETWORK)
    kept = False
    try:
        # What is sent to the silent members leaves alpha and dies on the wan.
        band.wan.ip("route add blackhole %s" % SILENT_NET)
        if n > 1:
            band.ctl("add-synthetic", count=n - 1, endpoint_net=SILENT_NET, notify=False)
        a, b = band.add_device("alpha"), band.add_device("beta")
        a.ns.ip("route add default via %s" % bandenv.SVC_IP)
        for d in (a, b):
            d.enroll()
        for d in (a, b):
            d.start()
        band.settle([a, b], timeout=120)
        a.wait_peers(n, timeout=60)
        a.ping_until(b, timeout=30)
        b.ping_until(a, timeout=30)
        full = [t for t in took(a, 0) if t[3] == "new table"]
        full = max(full, key=lambda t: t[0]) if full else (0.0, 0, 0.0, "")

        # An unchanged update under a ping probe: beta is renamed.
        mark = len(a.log())
        ping = subprocess.Popen(["ip", "netns", "exec", b.ns.name, "ping", "-n", "-i", "0.01",
                                 "-W", "2", a.band_ip], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.5)
        band.ctl("move-device", device="beta", name="beta-renamed")
        bandenv.wait_for("alpha's unchanged update",
                         lambda: took(a, mark) or a._check_alive(), 60)
        time.sleep(0.5)
        ping.terminate()
        out, _ = ping.communicate(timeout=10)
        rtts = [float(x) for x in PING_LINE.findall(out)]
        stall = (max(rtts) - statistics.median(rtts)) if rtts else float("nan")
        unchanged = took(a, mark)[-1]

        # Several short runs, the same number at every size, taken in turns
        # with the anchor band's: the ratio compares the medians of runs made
        # side by side, so that neither a slowed run nor a change in the
        # load of the machine between sizes makes or hides a cost.
        runs, anchor_runs = [], []
        for _ in range(args.tcp_runs):
            if anchor is not None:
                anchor_runs.append(tcp_mbit(*anchor, args.seconds))
            runs.append(tcp_mbit(band, a, b, args.seconds))
        mbit = statistics.median(runs)
        anchor_mbit = statistics.median(anchor_runs) if anchor_runs else mbit

        # Idle: nothing flows; the timer alone runs. First while the silent
        # peers are still sought at the full rate (first contacts and their
        # retries), then once the timer has backed off from every one.
        time.sleep(1)
        ramp_cpu, ramp_dgrams = idle_window(a, args.ramp)
        t_settle = time.monotonic()
        settled = n == 1
        if not settled:
            try:
                a.wait_log(BACKED_OFF, timeout=args.settle, interval=1)
                settled = True
            except bandenv.Timeout:
                pass
        settle_s = time.monotonic() - t_settle
        idle_cpu, dgrams = idle_window(a, args.idle)
        rss = vm_rss_kib(a.proc.pid)
        r = dict(n=n, full=full, unchanged=unchanged, stall=stall, mbit=mbit,
                 anchor_mbit=anchor_mbit, idle_cpu=idle_cpu, dgrams=dgrams, rss=rss)
        print("peers %5d  update full %.1f ms in %d passes (longest %.1f ms); unchanged %.1f ms "
              "in %d passes (longest %.1f ms, %s)" % (n, full[0], full[1], full[2], unchanged[0],
                                                      unchanged[1], unchanged[2], unchanged[3]))
        print("peers %5d  stall probe %.1f ms above the median round trip (%d pings)"
              % (n, stall, len(rtts)))
        print("peers %5d  ramp (silent peers still sought): cpu %.2f %%  datagrams %.1f/s"
              % (n, ramp_cpu, ramp_dgrams))
        print("peers %5d  back-off %s after %.0f s more" % (
            n, "settled" if settled else "NOT settled (bound reached)", settle_s))
        print("peers %5d  tcp runs %s Mbit/s" % (n, " ".join("%.0f" % x for x in runs)))
        if anchor_runs:
            print("peers %5d  tcp runs of the anchor band in turn %s Mbit/s (median %.1f)"
                  % (n, " ".join("%.0f" % x for x in anchor_runs), anchor_mbit))
        print("peers %5d  tcp %.1f Mbit/s (median)  idle cpu %.2f %%  idle datagrams %.1f/s  "
              "rss %.1f MiB" % (n, mbit, idle_cpu, dgrams, rss / 1024.0))
        sys.stdout.flush()
        kept = keep
        return r, ((band, a, b) if keep else None)
    except BaseException:
        band.failed = True
        raise
    finally:
        if not kept:
            band.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="1,1000,10000", help="peers alpha lists, the first the anchor")
    ap.add_argument("--seconds", type=int, default=3, help="length of each iperf3 run")
    ap.add_argument("--tcp-runs", type=int, default=5, help="iperf3 runs per size (median taken)")
    ap.add_argument("--idle", type=float, default=10, help="seconds of the idle window")
    ap.add_argument("--ramp", type=float, default=5,
                    help="seconds of the idle window while silent peers are still sought")
    ap.add_argument("--settle", type=float, default=400,
                    help="longest wait for the back-off from every silent peer, in seconds")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench-scale: needs root (namespaces, TUN devices)")
    for prog in ("iperf3", "ping"):
        if subprocess.run(["sh", "-c", "command -v " + prog], capture_output=True).returncode:
            sys.exit("bench-scale: %s is missing" % prog)
    sizes = [int(x) for x in args.sizes.split(",")]
    base, anchor = one_size(sizes[0], args, keep=True)
    try:
        results = [base] + [one_size(n, args, anchor)[0] for n in sizes[1:]]
    finally:
        anchor[0].close()

    def ratio(name, v, w):
        print("RATIO %s %.2f" % (name, (v / w) if w else float("inf")))

    for r in results[1:]:
        n = r["n"]
        ratio("tcp_%d_vs_%d" % (n, base["n"]), r["mbit"], r["anchor_mbit"])
        # An idle device of one peer may measure 0: the floors keep the
        # ratios finite (0.1 % of a core, 0.1 datagrams/s, 0.1 ms).
        ratio("idle_cpu_%d_vs_%d" % (n, base["n"]), r["idle_cpu"], max(base["idle_cpu"], 0.1))
        ratio("idle_datagrams_%d_vs_%d" % (n, base["n"]), r["dgrams"], max(base["dgrams"], 0.1))
        ratio("rss_%d_vs_%d" % (n, base["n"]), r["rss"], base["rss"])
        ratio("update_longest_pass_%d_vs_%d" % (n, base["n"]), r["full"][2],
              max(base["full"][2], 0.1))
        print("rss_per_peer_kib %d %.2f" % (n, (r["rss"] - base["rss"]) / float(n - base["n"])))


if __name__ == "__main__":
    main()
