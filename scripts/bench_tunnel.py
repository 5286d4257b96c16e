#!/usr/bin/env python3
"""Tunnel throughput benchmark: korvane against wireguard-go in the same run.

Two korvane devices of a local band (tests/e2e/bandenv.py: control service,
broker and STUN server on a "wan" bridge) and two wireguard-go peers on the
same bridge, both tunnels with the same MTU. For each case iperf3 runs between
the two namespaces of one tunnel and then of the other:

  tcp1   one TCP stream          tcp4   four TCP streams
  udp    UDP offered at a rate above what either tunnel carries, by several
         iperf3 senders at once (--udp-senders, default 3: one iperf3
         process is one thread, and alone it tops out near 3 Gbit/s here)

It prints Mbit/s, the CPU seconds per GB of payload of both tunnel processes
together (user + system, all threads), the round trip added to the bare
veth path by each tunnel (ping, the paths in interleaved rounds), the peak RSS (VmHWM) of each tunnel process,
and at the end one line per figure

  RATIO <case> <korvane/wireguard-go>

(higher is better for the throughput and payload-per-CPU cases, lower for
ping_added and peak_rss).

Two physical limits are measured in the same run, between the same two
namespaces as the korvane devices: the bare veth path (TCP and UDP between
the devices' own addresses, no tunnel) and the floor relay
(tools/bench/floor_relay: a TUN <-> UDP relay without crypto, one poll over
both descriptors, the least an event-driven userspace tunnel does). Against
them:

  RATIO tcp1_mbit_vs_veth, udp_mbit_vs_veth     <korvane/bare veth>
  RATIO tcp1_mbit_vs_floor, udp_mbit_vs_floor   <korvane/floor relay>
  RATIO ping_added_vs_floor                     <korvane/floor relay>

Two korvane builds in one run: --korvane-b PATH brings up a second pair of
korvane devices running that binary (another build, such as the last
release's) beside the first, and every case and ping round measures both,
the first before the second unless --b-first; then

  RATIO <case>_mbit_vs_b, <case>_payload_per_cpu_vs_b   <korvane/korvane-b>
  RATIO ping_added_vs_b                                 <korvane/korvane-b>

and the second build's own lines against the others, named RATIO b_<...>.

The floor relay is found next to the korvane binary's build tree
(build/tools/bench/floor_relay, built with KOR_BENCH) or at $FLOOR_RELAY_BIN;
without it those lines are left out. This is a benchmark, not a test:
nothing is asserted. Run as root.
"""

import argparse
import json
import os
import re
import resource
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import bandenv  # noqa: E402

WG_NET = "10.203.0"
FLOOR_NET = "10.204.0"
FLOOR_DEV = "kfloor0"
FLOOR_PORT = 51901
WG_WAN = (bandenv.WAN_NET + ".61", bandenv.WAN_NET + ".62")
WG_PORT = 51820
MTU = 1420
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User + system time of every thread of `pid`, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def vm_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class Tunnel:
    """One tunnel between two namespaces: its processes and band addresses."""

    def __init__(self, name, ns_a, ns_b, ip_a, ip_b, pids):
        self.name, self.ns_a, self.ns_b, self.ip_a, self.ip_b = name, ns_a, ns_b, ip_a, ip_b
        self.pids = pids

    def cpu(self):
        return sum(cpu_seconds(p) for p in self.pids)

    def rss_mib(self):
        return max(vm_hwm_kib(p) for p in self.pids) / 1024.0


def korvane_tunnel(band, names=("ka", "kb"), binary=None, tag="korvane", env=None):
    a, b = band.add_device(names[0]), band.add_device(names[1])
    for d in (a, b):
        d.korvane = binary
        d.enroll()
    for d in (a, b):
        d.start(subscribed=False, **(env or {}))
        d.wait_log("Subscribed to /band/")
    # The second one's first report may be announced before the first one's
    # subscription reached the broker: announce again until both have a peer.
    def both_have_a_peer():
        if all((d.updates() or [(0,)])[-1][0] == len(band.devices) - 1 for d in (a, b)):
            return True
        band.ctl("notify")
        return False
    bandenv.wait_for("both korvane devices to have their peers", both_have_a_peer, 30, interval=4)
    a.ping_until(b)
    b.ping_until(a)
    return Tunnel(tag, a.ns, b.ns, a.band_ip, b.band_ip, [a.proc.pid, b.proc.pid]), a, b


def wg_tunnel(band, work):
    nss, procs, keys = [], [], []
    for i in range(2):
        ns = band._netns("wg%d" % i)
        bandenv.link(ns, "eth0", band.wan, "w-wg%d" % i)
        band.wan.ip("link set w-wg%d master br0 up" % i)
        ns.ip("addr add %s/24 dev eth0" % WG_WAN[i])
        ns.ip("link set eth0 up")
        priv = bandenv.sh("wg", "genkey").stdout.strip()
        pub = bandenv.sh("wg", "pubkey", input=priv + "\n").stdout.strip()
        keys.append((priv, pub))
        nss.append(ns)
    # wireguard-go's control socket is named after the interface in one
    # directory for the whole machine: the names must differ.
    names = ["kbw%d%c" % (os.getpid() % 100000, "ab"[i]) for i in range(2)]
    for i, ns in enumerate(nss):
        dev = names[i]
        p = band.spawn("wireguard-go%d" % i, ns, ["wireguard-go", "-f", dev],
                       env=dict(os.environ, LOG_LEVEL="error"))
        procs.append(p)
        bandenv.wait_for("wireguard-go's " + dev,
                         lambda: ns.ip("link show " + dev, check=False).returncode == 0
                         or band._ended(p), 10)
        other = 1 - i
        conf = os.path.join(work, "wg%d.conf" % i)
        with open(conf, "w") as f:
            f.write("[Interface]\nPrivateKey = %s\nListenPort = %d\n\n[Peer]\nPublicKey = %s\n"
                    "AllowedIPs = %s.%d/32\nEndpoint = %s:%d\n"
                    % (keys[i][0], WG_PORT, keys[other][1], WG_NET, other + 1, WG_WAN[other],
                       WG_PORT))
        os.chmod(conf, 0o600)
        ns.run("wg", "setconf", dev, conf)
        ns.ip("addr add %s.%d/24 dev %s" % (WG_NET, i + 1, dev))
        ns.ip("link set %s mtu %d up" % (dev, MTU))
    t = Tunnel("wireguard-go", nss[0], nss[1], WG_NET + ".1", WG_NET + ".2",
               [p.pid for p in procs])
    bandenv.wait_for("a ping through wireguard-go",
                     lambda: ping_rtts(t.ns_a, t.ip_b, 1, 1), 15, interval=0)
    return t


def floor_relay_bin():
    """The floor relay binary, or None."""
    path = os.environ.get("FLOOR_RELAY_BIN")
    if not path:
        kbin = os.environ.get("KORVANE_BIN", os.path.join(TOP, "build/bin/korvane/korvane"))
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(kbin))))
        path = os.path.join(root, "tools/bench/floor_relay")
    return path if os.access(path, os.X_OK) else None


def floor_tunnel(band, ka, kb, binary):
    """The floor relay between the korvane devices' namespaces, over their own addresses."""
    ends = ((ka, kb, 1), (kb, ka, 2))
    pids = []
    for me, other, n in ends:
        p = band.spawn("floor-relay-%d" % n, me.ns,
                       [binary, FLOOR_DEV, "%s:%d" % (me.wan_ip, FLOOR_PORT),
                        "%s:%d" % (other.wan_ip, FLOOR_PORT)])
        bandenv.wait_for("the floor relay's device",
                         lambda: me.ns.ip("link show " + FLOOR_DEV, check=False).returncode == 0
                         or band._ended(p), 10)
        me.ns.ip("addr add %s.%d/24 dev %s" % (FLOOR_NET, n, FLOOR_DEV))
        me.ns.ip("link set %s mtu %d up" % (FLOOR_DEV, MTU))
        pids.append(p.pid)
    t = Tunnel("floor-relay", ka.ns, kb.ns, FLOOR_NET + ".1", FLOOR_NET + ".2", pids)
    bandenv.wait_for("a ping through the floor relay",
                     lambda: ping_rtts(t.ns_a, t.ip_b, 1, 1), 15, interval=0)
    return t


PING_LINE = re.compile(r"time=([\d.]+) ms")
PING_ROUNDS = 5


PING_INTERVAL = "0.02"


def ping_rtts(ns, ip, count, timeout=2, interval=PING_INTERVAL):
    r = ns.run("ping", "-n", "-c", str(count), "-i", str(interval),
               "-W", str(timeout), ip, check=False, timeout=count + timeout + 10)
    return [float(x) for x in PING_LINE.findall(r.stdout)]


def perf_start(t, case, perf_dir):
    """perf record (cpu-clock) of each process of tunnel `t` for one case."""
    procs = []
    for side, pid in zip("ab", t.pids):
        out = os.path.join(perf_dir, "%s-%s-%s.data" % (t.name, case, side))
        procs.append(subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-g", "-p",
                                       str(pid), "-o", out],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return procs


def perf_stop(procs):
    for p in procs:
        p.send_signal(2)  # SIGINT: perf writes its file and ends
    for p in procs:
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()


def iperf(band, t, case, seconds, perf_dir=None, udp_rate="2G", udp_senders=3):
    """One iperf3 run from t.ns_a to t.ns_b: (payload bytes, Mbit/s, CPU s of the tunnel,
    CPU share of the iperf3 senders)."""
    # One iperf3 process runs one thread: UDP is offered by several at once
    # (each to a server of its own), so that the offer stays above what a
    # tunnel carries rather than at what one sender makes.
    n = udp_senders if case == "udp" else 1
    ports = [5201 + i for i in range(n)]
    srvs = []
    for port in ports:
        srvs.append(band.spawn("iperf3-%s-%s-%d" % (t.name, case, port), t.ns_b,
                               ["iperf3", "-s", "-1", "-B", t.ip_b, "-p", str(port)]))
    for port, srv in zip(ports, srvs):
        bandenv.wait_for("iperf3 server", lambda: t.ns_b.listening("tcp", "%s:%d" % (t.ip_b, port))
                         or band._ended(srv), 10)
    argvs = []
    for port in ports:
        argv = ["ip", "netns", "exec", t.ns_a.name,
                "iperf3", "-c", t.ip_b, "-p", str(port), "-t", str(seconds), "-J"]
        if case == "tcp4":
            argv += ["-P", "4"]
        elif case == "udp":
            # Above what any tunnel carries; datagrams fill one inner MTU.
            argv += ["-u", "-b", udp_rate, "-l", str(MTU - 28)]
        argvs.append(argv)
    profs = perf_start(t, case, perf_dir) if perf_dir and t.name.startswith("korvane") else []
    cpu0 = t.cpu()
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    clients = [subprocess.Popen(a, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for a in argvs]
    outs = []
    for c in clients:
        try:
            outs.append(c.communicate(timeout=seconds + 30))
        except subprocess.TimeoutExpired:
            c.kill()
            outs.append(c.communicate())
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu1 = t.cpu()
    # The iperf3 senders are children of this process: how busy they were
    # tells whether they, not the tunnel, set the pace.
    iperf_cpu = (ru1.ru_utime + ru1.ru_stime - ru0.ru_utime - ru0.ru_stime) / seconds / n
    perf_stop(profs)
    for srv in srvs:
        srv.wait(10)
        srv.stop()
    total, secs = 0.0, 0.0
    for out, err in outs:
        try:
            end = json.loads(out)["end"]
            if case == "udp":
                s = end["sum"]
                # What arrived: the receiver's view (lost datagrams not counted).
                total += s["bytes"] * (1 - s.get("lost_percent", 0) / 100.0)
            else:
                s = end["sum_received"]
                total += s["bytes"]
            secs = max(secs, s["seconds"])
        except (ValueError, KeyError) as e:
            print("iperf3 %s %s failed: %s %s" % (t.name, case, e, err.strip()[:300]))
            return 0, 0.0, cpu1 - cpu0, iperf_cpu
    return total, total * 8 / secs / 1e6, cpu1 - cpu0, iperf_cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--seconds", type=int, default=6, help="length of each iperf3 run")
    ap.add_argument("--cases", default="tcp1,tcp4,udp")
    ap.add_argument("--pings", type=int, default=100,
                    help="round trips per path, in up to %d interleaved rounds" % PING_ROUNDS)
    ap.add_argument("--ping-interval", default=PING_INTERVAL,
                    help="seconds between round trips (the tunnels idle in between; at 0.002 "
                         "they stay warm)")
    ap.add_argument("--keep", action="store_true", help="keep the band running until Enter")
    ap.add_argument("--udp-rate", default="2G",
                    help="UDP rate each iperf3 sender offers; together above what any tunnel "
                         "carries")
    ap.add_argument("--udp-senders", type=int, default=3,
                    help="iperf3 processes offering UDP at once (each runs one thread)")
    ap.add_argument("--korvane-b", metavar="PATH",
                    help="a second korvane build, measured beside the first in every case")
    ap.add_argument("--threads", help="KORVANE_DATA_THREADS for the first build's devices")
    ap.add_argument("--b-first", action="store_true",
                    help="with --korvane-b: measure the second build before the first")
    ap.add_argument("--perf", metavar="DIR",
                    help="profile each korvane process during each case (perf record -e "
                         "cpu-clock -g) into DIR/korvane-<case>-<a|b>.data (korvane-b-... for "
                         "the second build); a sends, b receives")
    args = ap.parse_args()
    if args.perf:
        os.makedirs(args.perf, exist_ok=True)
    if os.geteuid() != 0:
        sys.exit("bench-tunnel: needs root (namespaces, TUN devices)")
    for prog in ("iperf3", "wireguard-go", "wg", "ping"):
        if subprocess.run(["sh", "-c", "command -v " + prog], capture_output=True).returncode:
            sys.exit("bench-tunnel: %s is missing" % prog)

    with bandenv.Band(relay=False) as band:
        kt, ka, kb = korvane_tunnel(
            band, env={"KORVANE_DATA_THREADS": args.threads} if args.threads else None)
        kbt = None
        if args.korvane_b:
            kbt, _, _ = korvane_tunnel(band, ("kc", "kd"), os.path.abspath(args.korvane_b),
                                       "korvane-b")
        wt = wg_tunnel(band, band.work)
        ours = [kt] + ([kbt] if kbt else [])
        if args.b_first:
            ours.reverse()
        tunnels = ours + [wt]
        print("tunnels up: %s; MTU %d; %d s per case"
              % (", ".join("%s pids %s" % (t.name, t.pids) for t in tunnels), MTU, args.seconds))
        if kbt:
            print("korvane   %s\nkorvane-b %s" % (band.korvane, os.path.abspath(args.korvane_b)))
        # The physical limits, between the same namespaces.
        veth = Tunnel("veth", ka.ns, kb.ns, ka.wan_ip, kb.wan_ip, [])
        floor_bin = floor_relay_bin()
        floor = floor_tunnel(band, ka, kb, floor_bin) if floor_bin else None
        if floor is None:
            print("floor relay not built (KOR_BENCH) and FLOOR_RELAY_BIN not set: left out")
        limits = [veth] + ([floor] if floor else [])

        # Round trips: the bare veth path between the korvane devices' own
        # addresses, then each tunnel, in interleaved rounds, so that a
        # change of the machine's load or clock meanwhile falls on all of
        # them alike rather than on whichever came last.
        paths = [veth] + tunnels + ([floor] if floor else [])
        rtts = {t.name: [] for t in paths}
        rounds = max(1, min(PING_ROUNDS, args.pings // 10))
        for i in range(rounds):
            count = args.pings // rounds + (1 if i < args.pings % rounds else 0)
            # The bare path first, then the tunnels in an order that turns
            # each round: the one pinged right after the bare path fares
            # worse here, whichever it is.
            turn = paths[1:][i % (len(paths) - 1):] + paths[1:][:i % (len(paths) - 1)]
            for t in [veth] + turn:
                rtts[t.name] += ping_rtts(t.ns_a, t.ip_b, count, interval=args.ping_interval)
        bare = statistics.median(rtts[veth.name])
        added = {}
        for t in paths[1:]:
            rt = statistics.median(rtts[t.name])
            added[t.name] = rt - bare
            print("ping %-13s median %.3f ms (bare veth %.3f ms): added %.3f ms"
                  % (t.name, rt, bare, rt - bare))

        results = {}
        for case in args.cases.split(","):
            for t in tunnels + (limits if case in ("tcp1", "udp") else []):
                b, mbit, cpu, sender_cpu = iperf(band, t, case, args.seconds, args.perf,
                                                 args.udp_rate, args.udp_senders)
                per_gb = cpu / (b / 1e9) if b else float("inf")
                mb_per_cpu = (b / 1e6) / cpu if cpu > 0 else 0.0
                results[(case, t.name)] = (mbit, per_gb, mb_per_cpu)
                if t.pids:
                    print("%-5s %-13s %8.1f Mbit/s  %6.2f CPU s/GB  %7.1f MB per CPU-s  "
                          "(iperf3 sender %3.0f%% CPU)"
                          % (case, t.name, mbit, per_gb, mb_per_cpu, 100 * sender_cpu))
                else:
                    print("%-5s %-13s %8.1f Mbit/s  (no tunnel; iperf3 sender %3.0f%% CPU)"
                          % (case, t.name, mbit, 100 * sender_cpu))

        rss = {t.name: t.rss_mib() for t in tunnels}
        for t in tunnels:
            print("peak RSS %-13s %.1f MiB (largest of its two processes)" % (t.name, rss[t.name]))
        if args.keep:
            input("band kept up; Enter ends it ")

        def ratio(name, k, w):
            print("RATIO %s %.2f" % (name, (k / w) if w else float("inf")))

        # The same lines for the second build, named b_<case>_...
        for name, pre in [("korvane", "")] + ([("korvane-b", "b_")] if kbt else []):
            for case in args.cases.split(","):
                k, w = results[(case, name)], results[(case, "wireguard-go")]
                ratio(pre + case + "_mbit", k[0], w[0])
                ratio(pre + case + "_payload_per_cpu", k[2], w[2])
            ratio(pre + "ping_added", added[name], added["wireguard-go"])
            ratio(pre + "peak_rss", rss[name], rss["wireguard-go"])
            for limit in limits:
                tag = "veth" if limit is veth else "floor"
                for case in ("tcp1", "udp"):
                    if (case, limit.name) in results:
                        ratio("%s%s_mbit_vs_%s" % (pre, case, tag), results[(case, name)][0],
                              results[(case, limit.name)][0])
            if floor:
                ratio(pre + "ping_added_vs_floor", added[name], added[floor.name])
        if kbt:
            for case in args.cases.split(","):
                k, b = results[(case, "korvane")], results[(case, "korvane-b")]
                ratio(case + "_mbit_vs_b", k[0], b[0])
                ratio(case + "_payload_per_cpu_vs_b", k[2], b[2])
            ratio("ping_added_vs_b", added["korvane"], added["korvane-b"])


if __name__ == "__main__":
    main()
