#!/usr/bin/env python3
"""The demo band: three korvane devices, one behind a NAT router, in namespaces.

Run by scripts/demo.sh (as root, after the build). It shows the devices
enrolling, their NAT types, their tunnels coming up, who reaches whom, how (as
each device's status view, korvane -s, says) and how fast, the view of one
device before and after the direct path is cut, a transfer through the relay, and each
device's statistics at its orderly end; then where the logs are. Everything
else it made is removed.
"""

import itertools
import os
import re
import sys
import time

import bandenv

NAT_NAMES = {2: "open (no NAT)", 4: "full cone", 5: "restricted cone",
             6: "port-restricted cone", 7: "symmetric", 8: "firewall", 3: "blocked"}
T0 = time.monotonic()


def say(text):
    print("[%5.1fs] %s" % (time.monotonic() - T0, text), flush=True)


def view_path(a, b):
    """How a's status view says it reaches b: "direct <endpoint>", "relay <endpoint>" or None."""
    p = a.status_peer(b)
    if p is None or not p.get("session_up"):
        return None
    return "%s %s" % ("relay" if p.get("relay") else "direct", p.get("endpoint"))


def measure(a, b, n=3):
    """n pings a -> b: (best rtt or None, the path a's status view shows)."""
    rtts = [r for r in (a.ping(b) for _ in range(n)) if r is not None]
    return (min(rtts) if rtts else None), (view_path(a, b) or "no session")


def table(band, devs):
    rows = []
    for a, b in itertools.permutations(devs, 2):
        a.ping_until(b, timeout=20)
        bandenv.wait_for("%s's view of %s" % (a.name, b.name), lambda: view_path(a, b), 10)
        rtt, via = measure(a, b)
        rows.append((a.name, b.name, via, "%.2f ms" % rtt if rtt is not None else "no answer"))
    print_table([("from", "to", "path (korvane -s)", "round trip")] + rows)


def show_status(d, when):
    code, out = d.status()
    say("korvane -s on %s %s (exit status %d):" % (d.name, when, code))
    for line in out.rstrip("\n").splitlines():
        print("    " + line if line else "")


def print_table(rows):
    w = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for n, r in enumerate(rows):
        print("    " + "  ".join(c.ljust(w[i]) for i, c in enumerate(r)).rstrip())
        if n == 0:
            print("    " + "  ".join("-" * x for x in w))


def main():
    with bandenv.Band(keep_logs=True) as band:
        say("wan up: control service https://%s:%d, MQTT broker %s:%d, STUN server %s, "
            "relay %s:%d" % (bandenv.SVC_IP, bandenv.API_PORT, bandenv.SVC_IP,
                              bandenv.MQTT_PORT, bandenv.STUN_IP, bandenv.SVC_IP,
                              bandenv.RELAY_PORT))
        alpha = band.add_device("alpha")
        beta = band.add_device("beta")
        gamma = band.add_device("gamma", nat="cone")
        devs = [alpha, beta, gamma]
        say("devices: alpha %s, beta %s on the wan; gamma %s behind a NAT router (%s)"
            % (alpha.wan_ip, beta.wan_ip, gamma.wan_ip, gamma.outside_ip))

        for d in devs:
            t = time.monotonic()
            d.enroll()
            say("%-5s enrolled with a one-time token in %.2f s: band address %s"
                % (d.name, time.monotonic() - t, d.band_ip))

        for d in devs:
            d.start()
        band.settle(devs, timeout=40)
        for d in devs:
            rep = band.registry(d)["report"]
            say("%-5s tunnel up (%s %s): NAT %s, public %s:%d, %d peers"
                % (d.name, bandenv.ADAPTER, d.band_ip,
                   NAT_NAMES.get(rep["stun_nattype"], rep["stun_nattype"]),
                   rep["stun_mapped_addr"], rep["listen_port"], len(devs) - 1))

        say("who reaches whom (3 pings each, best round trip):")
        table(band, devs)

        show_status(alpha, "before the cut")

        say("cutting the direct path between alpha and beta (nftables)")
        band.cut(alpha, beta)
        t = time.monotonic()
        alpha.ping_until(beta, timeout=30)
        say("alpha reaches beta again after %.1f s" % (time.monotonic() - t))

        def on_relay():
            alpha.ping(beta)
            return (view_path(alpha, beta) or "").startswith("relay")
        bandenv.wait_for("alpha's view to show the relay", on_relay, 30, interval=0)
        show_status(alpha, "after the cut")
        moved = [l.split("band [INFO] ", 1)[-1] for l in alpha.log().splitlines()
                 if "Peer %s is reached" % beta.band_ip in l]
        say("alpha's log on beta's path: " + " / ".join(moved))
        sent, got = alpha.transfer(beta, nbytes=1 << 20)
        ok = sent.split()[:4] == got.split()[:4]
        secs = float(re.search(r"seconds ([\d.]+)", got).group(1)) if ok else 0
        say("1 MiB alpha -> beta over TCP %s: %s in %.2f s, sha256 %s"
            % ("through the relay" if (view_path(alpha, beta) or "").startswith("relay")
               else "on the path the view shows", "arrived whole" if ok else "FAILED", secs,
               "matches" if ok else "differs"))
        band.mend(alpha, beta)

        say("stopping the devices (SIGTERM); their statistics at the end (packets, bytes):")
        rows = [("device", "exit", "UDP in", "UDP out", "relayed in", "relayed out",
                 "tunnel in", "tunnel out")]
        for d in devs:
            st = d.stop()
            s = d.stats() or {}
            cell = lambda k: "%d (%s)" % s[k] if k in s else "-"  # noqa: E731
            rows.append((d.name, str(st)) + tuple(cell(k) for k in (
                "n_udp_rx_pkts", "n_udp_tx_pkts", "n_udp_proxy_rx_pkts", "n_udp_proxy_tx_pkts",
                "n_tun_rx_pkts", "n_tun_tx_pkts")))
        print_table(rows)
        leaks = band.leaked_secrets()
        say("no secret (key, access or enrollment token) in any log" if not leaks
            else "SECRETS IN LOGS: %s" % leaks)
        logs = band.logs
    say("logs: %s (namespaces, processes and keys removed)" % logs)
    return 0 if ok and not leaks else 1


if __name__ == "__main__":
    if os.geteuid() != 0:
        sys.exit("the demo needs root (network namespaces)")
    sys.exit(main())
