#!/usr/bin/env python3
"""The Windows adapter's data path under wine, over a real network.

    wintun_net_test.py <tests/win32 build dir>

In a network namespace of its own: a wine server of its own (a wine prefix
kept in the build dir, so that its sockets are the namespace's), the TUN
device of tun_bridge.py as the adapter's system side (the double reports
it as the adapter's interface, so the program's IP Helper calls find it),
and net_probe.exe with the Wintun test double joined to it, answering ICMP
echo requests through the adapter's bridge. ping from the namespace proves that packets
cross both ways: system -> ring -> bridge -> program -> ring -> system.
Needs root and wine; status 77 (skipped) without them.
"""

import os
import re
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import bandenv  # noqa: E402

DEV, ADDR, MASK, MTU, PORT = "kvw0", "10.77.0.2", "255.255.255.0", 1420, 47321
FAR = "10.77.0.9"  # on the adapter's network, not this system's: the probe answers


def wine_env(prefix, **extra):
    env = ["WINEPREFIX=" + prefix, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="]
    return ["env"] + env + ["%s=%s" % kv for kv in extra.items()]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bindir = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0 or not shutil.which("wine") or not shutil.which("ip"):
        print("skipped: needs root, ip and wine")
        return 77
    prefix = os.path.join(bindir, "wineprefix-net")
    work = os.path.join(bindir, "wintun-net-test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    ns = bandenv.Netns("%s%d-wn" % (bandenv.NS_PREFIX, os.getpid()))
    procs = []

    def spawn(name, argv):
        p = bandenv.Proc(name, ["ip", "netns", "exec", ns.name] + argv,
                         os.path.join(work, name + ".log"))
        procs.append(p)
        return p

    try:
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            ns.run(*wine_env(prefix), "wineboot", "-i", timeout=120)
        server = spawn("wineserver", wine_env(prefix) + ["wineserver", "-f", "-p"])
        bridge = spawn("tun_bridge", [bandenv.PY, os.path.join(HERE, "tun_bridge.py"), DEV,
                                      "%s/24" % ADDR, str(MTU), str(PORT)])
        bandenv.wait_for("the TUN bridge", lambda: "ready" in bridge.text(), 10)
        count = 5
        env = wine_env(prefix, KORTEST_WINTUN_NET="127.0.0.1:%d" % PORT,
                       KORTEST_WINTUN_NET_IF=DEV)
        probe = spawn("net_probe", env + ["wine", os.path.join(bindir, "net_probe.exe"), ADDR,
                                          MASK, str(MTU), str(count), "60"])
        bandenv.wait_for("the adapter", lambda: "ready" in probe.text() or not probe.running(),
                         60)
        assert probe.running(), probe.text()
        # Small and full-sized packets (1420 bytes: 20 + 8 + 1392), unfragmented.
        for size, n in ((56, 3), (MTU - 28, 2)):
            r = ns.run("ping", "-n", "-c", str(n), "-i", "0.2", "-W", "5", "-M", "do", "-s",
                       str(size), FAR, check=False)
            assert "%d received" % n in r.stdout, r.stdout + r.stderr + probe.text()
        assert probe.wait(30) == 0, probe.text()
        assert "echoed %d" % count in probe.text(), probe.text()
        bridge.stop()
        m = re.search(r"tun->udp (\d+) udp->tun (\d+)", bridge.text())
        assert m and int(m.group(1)) >= count and int(m.group(2)) >= count, bridge.text()
        ns.run(*wine_env(prefix), "wineserver", "-k", check=False)
        server.wait(10)
        print("packets crossed the adapter both ways:", m.group(0))
        return 0
    finally:
        for p in reversed(procs):
            p.stop(timeout=5)
        ns.delete()


if __name__ == "__main__":
    sys.exit(main())
