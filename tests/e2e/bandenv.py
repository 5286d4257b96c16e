"""bandenv: a whole korvane band on one machine, built from network namespaces.

    with bandenv.Band() as band:          # wan: service, broker, STUN, relay
        a = band.add_device("alpha")      # a namespace on the wan
        b = band.add_device("beta", nat="cone")   # behind a NAT router
        for d in (a, b):
            d.enroll()                    # korvane -e TOKEN -n NAME
            d.start()                     # korvane (the tunnel), its own log
        band.settle([a, b])               # both run the service's latest configuration
        print(a.ping_until(b))            # round-trip time in ms
        band.cut(a, b)                    # only the relay is left between them

Addresses (kept apart from the other tests' ranges):

    wan namespace, bridge br0, 10.201.0.0/24
      10.201.0.1    control service (HTTPS 8443), mosquitto (1883), relay (UDP 82)
      10.201.0.2/3  stund's two addresses (3478/3479 on each)
      10.201.0.11-  devices attached directly
      10.201.0.101- NAT routers' outside addresses
    behind router k: 192.168.(200+k).0/24, the router .1, its device .2
    band network 10.202.0.0/24 (tunnel addresses, handed out by the service)

Every korvane is a real process in its own namespace with its own data
directory (XDG_DATA_HOME), settings (KORVANE_* environment), TUN device and
log file. Readiness is always a check with a deadline (a file, a log line, a
listening socket, a ping). Band.close() - also run by the with-block, at exit
and on SIGTERM/SIGINT - stops every process it started by its PID and deletes
every namespace; children also die with the harness (parent-death signal), and
namespaces left by a harness that was killed are swept by the next one.
Namespace names carry the harness's PID, so parallel runs never collide.
"""

import atexit
import base64
import ctypes
import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SVC = os.path.join(TOP, "tests", "controlsvc", "korvane_controlsvc.py")
RELAY = os.path.join(HERE, "relay.py")
REFUSER = os.path.join(HERE, "mqtt_refuser.py")
XFER = os.path.join(HERE, "xfer.py")

WAN_NET = "10.201.0"
SVC_IP = WAN_NET + ".1"
STUN_IP, STUN_ALT_IP = WAN_NET + ".2", WAN_NET + ".3"
BAND_NET = "10.202.0.0/24"
API_PORT, MQTT_PORT, RELAY_PORT = 8443, 1883, 82
ADAPTER = "kv0"
NS_PREFIX = "kve"

# NAT type numbers as the STUN client reports them.
NAT_OPEN, NAT_PORT_RESTRICTED, NAT_SYMMETRIC = 2, 6, 7

# What a tunnel logs on its way up, in order.
STARTUP_LINES = [
    "Connected to MQTT broker.",
    "Fetching the config for the band ID ",
    "Listening on UDP 0.0.0.0:",
    "Completed to fetch the config for the band ID ",
    "My private IP is ",
    "Updating the wireguard peers information.",
    "Completed to update the wireguard peers information.",
]
# ... and somewhere after the broker has accepted the session.
STARTUP_ANYWHERE = ["Subscribed to /band/"]
UPDATE_RE = re.compile(r"Completed to update the wireguard peers information\. "
                       r"\((\d+) peers (\d+) create (\d+) reuse\)")
STATS_RE = re.compile(r"n_udp_rx_pkts \d+ .*n_no_ipv4_hdr \d+")
PING_RE = re.compile(r"time=([\d.]+) ms")


def parse_stats(line):
    """{counter: (count, size text or None)} of a statistics line."""
    return {m.group(1): (int(m.group(2)), m.group(3))
            for m in re.finditer(r"(\w+) (\d+)(?: \(([^)]*)\))?", line)}


class Timeout(AssertionError):
    pass


def wait_for(what, cond, timeout, interval=0.05):
    """Polls `cond` until it returns a true value (returned) or `timeout` s pass."""
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise Timeout("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def sh(*argv, check=True, timeout=30, input=None):
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                       timeout=timeout, input=input)
    if check and r.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(map(str, argv)), r.returncode,
                                                  r.stderr.strip()))
    return r


def korvane_binary():
    for p in (os.environ.get("KORVANE_BIN"),
              os.path.join(TOP, "build", "bin", "korvane", "korvane")):
        if p and os.access(p, os.X_OK):
            return p
    raise RuntimeError("no korvane binary: set KORVANE_BIN or build build/")


def boottime_shim():
    """The clock seam that moves a device's CLOCK_BOOTTIME (boottime_shim.cc)."""
    for p in (os.environ.get("KOR_BOOTTIME_SHIM"),
              os.path.join(TOP, "build", "tests", "e2e", "libkor_boottime_shim.so")):
        if p and os.path.exists(p):
            return p
    raise RuntimeError("no clock seam: set KOR_BOOTTIME_SHIM or build build/")


# ---------------------------------------------------------------- processes

_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Proc:
    """A started child process, known by its PID, its output in files."""

    def __init__(self, name, argv, out, err=None, env=None):
        self.name, self.out, self.err = name, out, err or out
        fo = open(out, "ab")
        fe = fo if err is None else open(err, "ab")
        self.p = subprocess.Popen([str(a) for a in argv], stdin=subprocess.DEVNULL, stdout=fo,
                                  stderr=fe, env=env, preexec_fn=_die_with_parent)
        fo.close()
        if fe is not fo:
            fe.close()
        self.pid = self.p.pid

    def running(self):
        return self.p.poll() is None

    def wait(self, timeout):
        """The exit status (negative: killed by that signal), None if still running."""
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Sends `sig` to the PID; after `timeout` s SIGKILL. The exit status."""
        if self.running():
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            if self.wait(timeout) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait()
        return self.p.returncode

    def text(self, which="out"):
        try:
            with open(self.out if which == "out" else self.err, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


# ---------------------------------------------------------------- namespaces

class Netns:
    def __init__(self, name):
        self.name = name
        sh("ip", "netns", "add", name)
        self.ip("link set lo up")

    def ip(self, args, check=True):
        return sh("ip", "-n", self.name, *args.split(), check=check)

    def run(self, *argv, check=True, timeout=30, input=None):
        return sh("ip", "netns", "exec", self.name, *argv, check=check, timeout=timeout,
                  input=input)

    def nft(self, ruleset):
        return self.run("nft", "-f", "-", input=ruleset)

    def listening(self, proto, addr_port):
        out = self.run("ss", "-Hn", "-l" + ("u" if proto == "udp" else "t"), check=False).stdout
        return addr_port in out

    def delete(self):
        sh("ip", "netns", "del", self.name, check=False)


def link(a, a_if, b, b_if):
    """A veth pair between two namespaces."""
    a.ip("link add %s type veth peer name %s netns %s" % (a_if, b_if, b.name))


def _sweep_stale():
    """Deletes namespaces of harnesses that are no longer alive."""
    r = sh("ip", "netns", "list", check=False)
    for line in r.stdout.splitlines():
        m = re.match(r"(%s(\d+)(?:x\d+)?-\S+)" % NS_PREFIX, line)
        if not m:
            continue
        pid = int(m.group(2))
        try:
            os.kill(pid, 0)
            continue
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        if not sh("ip", "netns", "pids", m.group(1), check=False).stdout.strip():
            sh("ip", "netns", "del", m.group(1), check=False)


_live = []


def _close_all():
    for b in list(_live):
        b.close()


def _on_signal(signum, _frame):
    _close_all()
    sys.exit(128 + signum)


atexit.register(_close_all)


# ---------------------------------------------------------------- the band

class Band:
    """The wan namespace with the band's services, and the devices."""

    def __init__(self, relay=True, broker=True, work=None, keep_logs=None, network=BAND_NET,
                 broker_acl=None, relay_delay_ms=0):
        _sweep_stale()
        self.network = network  # the band network the service hands addresses from
        self.tag = "%s%d" % (NS_PREFIX, os.getpid())
        if _live:  # a second band in one process needs other names
            self.tag += "x%d" % len(_live)
        self.work = work or tempfile.mkdtemp(prefix=self.tag + "-")
        self.logs = os.path.join(self.work, "logs")
        os.makedirs(self.logs, exist_ok=True)
        self.keep_logs = keep_logs
        self.korvane = korvane_binary()
        self.namespaces, self.procs, self.devices = [], [], []
        self.tokens = []            # every enrollment token handed out
        self.extra_secrets = {}     # other secrets a log must never show: {secret: what}
        self.mqtt_password = "%08d" % secrets.randbelow(10 ** 8)
        self.svc = self.broker = self.relay = self.stund = None
        self.failed = False
        self._routers = 0
        _live.append(self)
        for s in (signal.SIGTERM, signal.SIGINT):
            if signal.getsignal(s) in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(s, _on_signal)
        self.wan = self._netns("wan")
        self.wan.ip("link add br0 type bridge")
        for a in (SVC_IP, STUN_IP, STUN_ALT_IP):
            self.wan.ip("addr add %s/24 dev br0" % a)
        self.wan.ip("link set br0 up")
        self.start_service()
        self.start_stund()
        if broker == "refusing":
            self.start_refusing_broker()
        elif broker:
            self.start_broker(acl=broker_acl)
        if relay:
            self.start_relay(relay_delay_ms)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *_):
        if exc_type is not None:
            self.failed = True
        self.close()

    def _netns(self, name):
        ns = Netns("%s-%s" % (self.tag, name))
        self.namespaces.append(ns)
        return ns

    @staticmethod
    def _ended(p):
        if not p.running():
            raise RuntimeError("%s ended (status %s):\n%s" % (p.name, p.p.returncode, p.text()))
        return False

    def spawn(self, name, ns, argv, env=None, split=False):
        """Starts argv in `ns`; output in logs/<name>.log (or .out/.err)."""
        base = os.path.join(self.logs, name)
        n = 1
        while os.path.exists(base + (".out" if split else ".log")):
            n += 1
            base = os.path.join(self.logs, "%s.%d" % (name, n))
        out, err = (base + ".out", base + ".err") if split else (base + ".log", None)
        p = Proc(name, ["ip", "netns", "exec", ns.name] + list(argv), out, err, env)
        self.procs.append(p)
        return p

    # -- the services on the wan

    def start_service(self):
        self.svc_dir = os.path.join(self.work, "svc")
        argv = [PY, SVC, "serve", "--dir", self.svc_dir, "--listen", "0.0.0.0",
                "--port", API_PORT, "--host", SVC_IP, "--band-name", "e2e",
                "--network", self.network, "--state", os.path.join(self.svc_dir, "state.json")]
        argv += ["--mqtt-host", SVC_IP, "--mqtt-port", MQTT_PORT, "--mqtt-user", "service",
                 "--mqtt-password", self.mqtt_password]
        self.svc = self.spawn("controlsvc", self.wan, argv)
        # The service writes "port" once it listens, then "info.json".
        wait_for("the control service", lambda: os.path.exists(
            os.path.join(self.svc_dir, "info.json")) or self._ended(self.svc), 15)
        with open(os.path.join(self.svc_dir, "admin_token")) as f:
            self.extra_secrets[f.read().strip()] = "the service's admin token"
        with open(os.path.join(self.svc_dir, "info.json")) as f:
            self.band_uuid = json.load(f)["band"]
        self.ca = os.path.join(self.svc_dir, "ca.pem")

    def stop_service(self):
        self.svc.stop()

    def start_stund(self):
        self.stund = self.spawn("stund", self.wan, ["stund", "-h", STUN_IP, "-a", STUN_ALT_IP])
        wait_for("stund", lambda: self.wan.listening("udp", STUN_ALT_IP + ":3479")
                 or self._ended(self.stund), 10)

    def start_broker(self, acl=None):
        """mosquitto on the wan; `acl`, when given, is the text of its acl_file."""
        d = os.path.join(self.work, "broker")
        os.makedirs(d, exist_ok=True)
        pw = os.path.join(d, "passwd")
        open(pw, "w").close()
        for user in ("korvane", "service"):
            sh("mosquitto_passwd", "-b", pw, user, self.mqtt_password)
        conf = os.path.join(d, "mosquitto.conf")
        self.broker_log = os.path.join(self.logs, "mosquitto.log")
        with open(conf, "w") as f:
            # "user root": the broker keeps our identity and can read the
            # password file in this private directory.
            f.write("user root\nlistener %d %s\nallow_anonymous false\npassword_file %s\n"
                    "log_dest file %s\nlog_type all\nconnection_messages true\n"
                    % (MQTT_PORT, SVC_IP, pw, self.broker_log))
            if acl is not None:
                path = os.path.join(d, "acl")
                with open(path, "w") as a:
                    a.write(acl)
                f.write("acl_file %s\n" % path)
        self.broker = self.spawn("mosquitto.out", self.wan, ["mosquitto", "-c", conf])
        wait_for("mosquitto", lambda: self.wan.listening("tcp", "%s:%d" % (SVC_IP, MQTT_PORT))
                 or self._ended(self.broker), 10)

    def start_refusing_broker(self):
        """A broker on the wan that takes every session and refuses every subscription."""
        self.broker_log = os.path.join(self.logs, "refuser.log")
        self.broker = self.spawn("refuser", self.wan, [PY, REFUSER, SVC_IP, str(MQTT_PORT)])
        wait_for("the refusing broker",
                 lambda: self.wan.listening("tcp", "%s:%d" % (SVC_IP, MQTT_PORT))
                 or self._ended(self.broker), 10)

    def refusals(self):
        """How many subscriptions the refusing broker has refused."""
        return self.broker.text().count("refused /band/") if self.broker else 0

    def subscriptions(self):
        """How many subscriptions to the band's topic the broker has taken."""
        line = "\t/band/%s (QoS " % self.band_uuid
        try:
            with open(self.broker_log, errors="replace") as f:
                return f.read().count(line)
        except FileNotFoundError:
            return 0

    def stop_broker(self):
        if self.broker:
            self.broker.stop()
            self.broker = None

    def start_relay(self, delay_ms=0):
        self.relay_stats_path = os.path.join(self.work, "relay.json")
        self.relay = self.spawn("relay", self.wan, [PY, RELAY, "--listen", SVC_IP, "--port",
                                                    RELAY_PORT, "--stats", self.relay_stats_path,
                                                    "--delay-ms", str(delay_ms)])
        wait_for("the relay", lambda: "ready" in self.relay.text() or self._ended(self.relay), 10)
        self.ctl("set-relay", relay="%s:%d" % (SVC_IP, RELAY_PORT), notify=False)

    def relay_stats(self):
        """The relay's counters as of now (it writes them when asked by SIGUSR1)."""
        def read():
            with open(self.relay_stats_path) as f:
                return json.load(f)
        n = read()["dumps"]
        os.kill(self.relay.pid, signal.SIGUSR1)
        return wait_for("the relay's counters", lambda: (lambda st: st["dumps"] > n and st)(
            read()), 5, interval=0.01)

    def relay_count(self, a, b):
        """Datagrams the relay forwarded from device a to device b."""
        return self.relay_stats()["pairs"].get("%s>%s" % (a.band_ip, b.band_ip), 0)

    def ctl(self, command, **args):
        """One administration call to the control service; its JSON answer."""
        argv = [PY, SVC, "ctl", "--dir", self.svc_dir, "--host", SVC_IP, command]
        argv += ["%s=%s" % (k, json.dumps(v)) for k, v in args.items()]
        r = self.wan.run(*argv, check=False)
        out = json.loads(r.stdout or "{}")
        if r.returncode != 0 or not out.get("ok"):
            raise RuntimeError("ctl %s: %s %s" % (command, r.stdout.strip(), r.stderr.strip()))
        return out

    def new_token(self):
        t = self.ctl("add-token")["token"]
        self.tokens.append(t)
        return t

    def registry(self, device):
        """The service's record of a device (its report: NAT type, addresses, port)."""
        for d in self.ctl("state")["devices"]:
            if d["name"] == device.name and device.band_ip in (None, d["private_ip"]):
                return d
        return None

    def settle(self, devices, timeout=30):
        """Waits until every device runs the configuration the service has for it now.

        A device is settled when its cache holds the configuration tag the
        service would hand it, and its peer table was rebuilt after it last
        read that cache.
        """
        def settled():
            for d in devices:
                d._check_alive()
            tags = self.ctl("etags")["etags"]
            return all(d.band_ip in tags and d.cached_etag() == tags[d.band_ip].strip('"')
                       and d.applied() for d in devices)
        wait_for("the band to settle", settled, timeout, interval=0.1)

    # -- devices

    def add_device(self, name, nat=None):
        """A device namespace; nat None (on the wan), "cone" or "symmetric"."""
        d = Device(self, name, nat)
        self.devices.append(d)
        return d

    def add_router(self, nat):
        self._routers += 1
        k = self._routers
        r = self._netns("nat%d" % k)
        outside = "%s.%d" % (WAN_NET, 100 + k)
        link(r, "out0", self.wan, "r%d" % k)
        self.wan.ip("link set r%d master br0 up" % k)
        r.ip("addr add %s/24 dev out0" % outside)
        r.ip("link set out0 up")
        lan = "192.168.%d" % (200 + k)
        r.run("sysctl", "-qw", "net.ipv4.ip_forward=1")
        if nat == "cone":
            # Masquerading keeps the source port when it can; conntrack lets
            # replies in only from the exact address and port written to.
            rule = "masquerade"
        elif nat == "symmetric":
            # A new outside port for every destination.
            rule = "masquerade fully-random"
        else:
            raise ValueError("nat must be cone or symmetric")
        # What comes in unasked is dropped, also what is addressed to the
        # router itself: a datagram that reached the router's own port
        # would otherwise stay tracked and take that port from the device
        # behind it, which then goes out from another (no cone any more).
        r.nft("table ip nat {\n"
              " chain post { type nat hook postrouting priority 100;\n"
              "  oifname \"out0\" %s; }\n}\n"
              "table ip filter {\n"
              " chain guard { type filter hook forward priority 0;\n"
              "  iifname \"out0\" ct state new drop; }\n"
              " chain own { type filter hook input priority 0;\n"
              "  iifname \"out0\" ct state new drop; }\n}\n" % rule)
        return r, lan, outside

    def cut(self, a, b):
        """Drops every datagram between a's and b's own addresses (not the relay)."""
        for x, y in ((a, b), (b, a)):
            x.ns.nft("table ip kvcut {\n"
                     " chain o { type filter hook output priority 0; ip daddr %s drop; }\n"
                     " chain i { type filter hook input priority 0; ip saddr %s drop; }\n}\n"
                     % (y.wan_ip, y.wan_ip))

    def cut_one_way(self, a, b):
        """Drops the datagrams from a's own address to b's (not the relay's)."""
        a.ns.nft("table ip kvcut {\n"
                 " chain o { type filter hook output priority 0; ip daddr %s drop; }\n}\n"
                 % b.wan_ip)
        b.ns.nft("table ip kvcut {\n"
                 " chain i { type filter hook input priority 0; ip saddr %s drop; }\n}\n"
                 % a.wan_ip)

    def mend(self, a, b):
        for x in (a, b):
            x.ns.run("nft", "delete", "table", "ip", "kvcut", check=False)

    def lose_next_handshake(self, a, b):
        """Drops the next WireGuard handshake datagram (an initiation or a
        response) that reaches b directly from a, once: a path that comes
        back lossy, or a first offer that does not take."""
        b.ns.run("nft", "delete", "table", "ip", "kvlose", check=False)
        # The quota lets exactly one datagram of either kind (176 or 120
        # bytes) match.
        b.ns.nft("table ip kvlose {\n"
                 " chain i { type filter hook input priority 0;\n"
                 "  ip saddr %s udp dport %d @th,64,8 { 1, 2 } quota until 176 bytes counter drop; }"
                 "\n}\n" % (a.wan_ip, b.listen_port()))

    def handshakes_lost(self, b):
        """How many datagrams lose_next_handshake has dropped at b (0 or 1)."""
        out = b.ns.run("nft", "list", "table", "ip", "kvlose", check=False).stdout
        m = re.search(r"counter packets (\d+)", out)
        return int(m.group(1)) if m else 0

    # -- secrets and teardown

    def secrets(self):
        """{secret: what it is} for every secret the band knows of.

        A key also counts in hexadecimal and in URL-safe base64.
        """
        s = {t: "enrollment token" for t in self.tokens}
        s.update(self.extra_secrets)
        for d in self.devices:
            s.update(d.secrets)
        out = {}
        for x, kind in s.items():
            if not x or len(x) < 8:
                continue
            out[x] = kind
            if len(x) == 44 and x.endswith("="):
                try:
                    raw = base64.b64decode(x, validate=True)
                except ValueError:
                    continue
                for form in (raw.hex(), raw.hex().upper(), base64.urlsafe_b64encode(raw).decode()):
                    out[form] = kind + " (another encoding)"
        return out

    def leaked_secrets(self):
        """[(log file, what it shows)] for every secret found in a log."""
        found = []
        sec = self.secrets()
        for root, _, files in os.walk(self.logs):
            for n in files:
                p = os.path.join(root, n)
                with open(p, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                found += [(p, kind) for x, kind in sec.items() if x in text]
        return found

    def close(self):
        if self not in _live:
            return
        _live.remove(self)
        for p in reversed(self.procs):
            p.stop(timeout=5)
        for ns in reversed(self.namespaces):
            ns.delete()
        keep = self.keep_logs if self.keep_logs is not None else self.failed
        for d in self.devices:
            shutil.rmtree(d.data, ignore_errors=True)
        if keep:
            shutil.rmtree(self.svc_dir, ignore_errors=True)
            if self.keep_logs is None:
                sys.stderr.write("bandenv: logs kept in %s\n" % self.logs)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


class Member:
    """What every band member can do from its namespace: ping, TCP, commands."""

    def exec(self, *argv, **kw):
        return self.ns.run(*argv, **kw)

    def ping(self, other, timeout=1):
        """One ping to the other device's band address: the round-trip time in ms or None."""
        ip = other if isinstance(other, str) else other.band_ip
        r = self.ns.run("ping", "-n", "-c", "1", "-W", str(timeout), ip, check=False,
                        timeout=timeout + 5)
        m = PING_RE.search(r.stdout)
        return float(m.group(1)) if r.returncode == 0 and m else None

    def ping_until(self, other, timeout=15):
        """Pings until one answer arrives; its round-trip time."""
        return wait_for("%s to reach %s" % (self.name, getattr(other, "name", other)),
                        lambda: self.ping(other), timeout, interval=0)

    def time_to_ping(self, other, limit):
        """Pings (1 s each) until one is answered: the seconds that took, or
        None after `limit` s."""
        t0 = time.monotonic()
        while time.monotonic() - t0 < limit:
            if self.ping(other, timeout=1) is not None:
                return time.monotonic() - t0
        return None

    def transfer(self, other, nbytes=256 * 1024, port=5201, timeout=30):
        """A TCP transfer to the other device over the band; (sent, received) lines."""
        sink = self.band.spawn("xfer-%s-%s" % (self.name, other.name), other.ns,
                               [PY, XFER, "sink", port, timeout])
        wait_for("the transfer sink", lambda: "listening" in sink.text() or not sink.running(), 10)
        r = self.ns.run(PY, XFER, "send", other.band_ip, str(port), str(nbytes), str(timeout),
                        check=False, timeout=timeout + 10)
        st = sink.wait(timeout)
        if st is None:
            sink.stop()
        return r.stdout.strip(), sink.text().replace("listening\n", "").strip()


class Device(Member):
    """One korvane device: its namespace, data directory, settings and runs."""

    def __init__(self, band, name, nat):
        self.band, self.name, self.nat = band, name, nat
        self.ns = band._netns(name)
        self.data = os.path.join(band.work, "data", name)
        os.makedirs(self.data, mode=0o700, exist_ok=True)
        self.proc = None
        self.korvane = None  # the tunnel's binary when not the band's (benchmarks)
        self.runs = 0
        self.secrets = {}  # {secret: what} of every enrollment of this device
        self.band_ip = None
        if nat is None:
            n = 11 + sum(1 for d in band.devices if d.nat is None)
            self.wan_ip = "%s.%d" % (WAN_NET, n)
            link(self.ns, "eth0", band.wan, "d-" + name[:12])
            band.wan.ip("link set d-%s master br0 up" % name[:12])
            self.ns.ip("addr add %s/24 dev eth0" % self.wan_ip)
            self.ns.ip("link set eth0 up")
        else:
            self._plug_behind_router(nat)

    def _plug_behind_router(self, nat):
        """A new NAT router, and eth0 on its LAN."""
        self.router, lan, self.outside_ip = self.band.add_router(nat)
        self.nat = nat
        self.wan_ip = lan + ".2"
        link(self.ns, "eth0", self.router, "in0")
        self.router.ip("addr add %s.1/24 dev in0" % lan)
        self.router.ip("link set in0 up")
        self.ns.ip("addr add %s/24 dev eth0" % self.wan_ip)
        self.ns.ip("link set eth0 up")
        self.ns.ip("route add default via %s.1" % lan)

    def env(self, **extra):
        e = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
             "XDG_DATA_HOME": self.data,
             "KORVANE_API_HOST": SVC_IP, "KORVANE_API_PORT": str(API_PORT),
             "KORVANE_CA_BUNDLE": self.band.ca,
             "KORVANE_MQTT_HOST": SVC_IP, "KORVANE_MQTT_PORT": str(MQTT_PORT),
             "KORVANE_MQTT_USER": "korvane", "KORVANE_MQTT_PASSWORD": self.band.mqtt_password,
             "KORVANE_STUN_SERVER": STUN_IP, "KORVANE_ADAPTER_NAME": ADAPTER}
        e.update({k: str(v) for k, v in extra.items()})
        return e

    @property
    def enroll_dir(self):
        return os.path.join(self.data, "Pelgrin Networks", "Korvane", "enroll")

    def band_file(self):
        return os.path.join(self.enroll_dir, "band_%s.json" % self.band.band_uuid)

    def read_band_file(self):
        with open(self.band_file()) as f:
            return json.load(f)

    def _learn(self):
        rec = self.read_band_file()
        self.secrets[rec.get("jwt", "")] = "access token of " + self.name
        self.secrets[rec.get("wireguard_privkey", "")] = "private key of " + self.name
        self.band_ip = rec.get("private_ip") or self.band_ip

    def enroll_proc(self, token=None):
        """Starts `korvane -e` (not waited for); the process."""
        token = token or self.band.new_token()
        self.runs += 1
        return self.band.spawn("%s.enroll%d" % (self.name, self.runs), self.ns,
                               [self.band.korvane, "-e", token, "-n", self.name],
                               env=self.env(), split=True)

    def enroll(self, token=None, expect=0):
        p = self.enroll_proc(token)
        st = p.wait(30)
        if st != expect:
            raise AssertionError("%s: enrollment status %s, expected %d:\n%s%s"
                                 % (self.name, st, expect, p.text(), p.text("err")))
        if st == 0:
            self._learn()
        return p

    def start(self, subscribed=True, **env):
        """Starts the tunnel (korvane without options); the process.

        With a broker running it waits, unless told otherwise, until the
        broker has the device's subscription, so that no announcement made
        from then on can miss it.
        """
        self.runs += 1
        n = self.band.subscriptions() if self.band.broker else None
        self.proc = self.band.spawn("%s.run%d" % (self.name, self.runs), self.ns,
                                    [self.korvane or self.band.korvane], env=self.env(**env),
                                    split=True)
        if subscribed and n is not None:
            wait_for("%s to subscribe" % self.name,
                     lambda: self.band.subscriptions() > n or self._check_alive(), 10)
        return self.proc

    def stop(self, sig=signal.SIGTERM, timeout=10):
        st = self.proc.stop(sig, timeout)
        return st

    def log(self):
        return self.proc.text() if self.proc else ""

    def cache_file(self):
        return os.path.join(self.enroll_dir, "conf_%s.json" % self.band.band_uuid)

    def status_file(self):
        return os.path.join(self.enroll_dir, "status_%s.json" % self.band.band_uuid)

    def status(self, *args):
        """`korvane -s` with this device's settings: (exit status, standard output)."""
        r = subprocess.run([self.band.korvane, "-s", *args], env=self.env(),
                           capture_output=True, text=True, timeout=10)
        return r.returncode, r.stdout

    def status_json(self):
        """`korvane -s --json`: (exit status, the object)."""
        code, out = self.status("--json")
        return code, json.loads(out)

    def status_peer(self, other):
        """The peer entry for `other` in this device's status, or None."""
        code, st = self.status_json()
        if code != 0:
            return None
        return next((p for p in st.get("peers", []) if p.get("address") == other.band_ip), None)

    def cached_etag(self):
        try:
            with open(self.cache_file()) as f:
                return str(json.load(f).get("etag", "")).strip('"')
        except (FileNotFoundError, ValueError):
            return None

    def applied(self):
        """Whether the last configuration fetched has been read and applied.

        The fetch is followed by a read of the cache, and a read that
        installs a configuration, with peers or without, by a rebuild of the
        peer table.
        """
        log = self.log()
        fetch = log.rfind("conf [INFO] Fetching the config for the band ID")
        read = log.rfind("conf [INFO] Completed to read the config.")
        empty = log.rfind("conf [INFO] No peer found.")
        upd = [m.start() for m in UPDATE_RE.finditer(log)]
        if max(read, empty) < fetch or not upd:
            return False
        return upd[-1] > max(read, empty)

    def stats(self):
        """The last statistics line of this run, parsed (parse_stats), or None."""
        m = list(STATS_RE.finditer(self.log()))
        return parse_stats(m[-1].group(0)) if m else None

    def wait_log(self, text, timeout=20, start=0, interval=0.05):
        """Waits for a log line holding `text` (a str or a compiled regex),
        reading the log every `interval` seconds."""
        def seen():
            t = self.log()[start:]
            if isinstance(text, str):
                return text in t
            return text.search(t)
        def cond():
            if seen():
                return True
            if not self.proc.running():
                if seen():
                    return True
                raise AssertionError("%s ended (status %s) before logging %r:\n%s%s"
                                     % (self.name, self.proc.p.returncode, text, self.log(),
                                        self.proc.text("err")))
            return False
        wait_for("%s to log %r" % (self.name, text), cond, timeout, interval=interval)

    def updates(self):
        """[(peers, created, reused)] of every peer-set update logged so far."""
        return [tuple(map(int, m)) for m in UPDATE_RE.findall(self.log())]

    def wait_peers(self, n, timeout=30):
        """Waits until the last peer-set update of this run holds n peers."""
        wait_for("%s to have %d peers" % (self.name, n),
                 lambda: (self.updates() or [(-1,)])[-1][0] == n or self._check_alive(), timeout)

    def _check_alive(self):
        if not self.proc.running():
            raise AssertionError("%s ended (status %s):\n%s%s" % (
                self.name, self.proc.p.returncode, self.log(), self.proc.text("err")))
        return False

    def move_to(self, new_ip):
        """Gives the device's wan link another address (roaming)."""
        # (Deleting an address takes its secondaries along: delete first.)
        self.ns.ip("addr del %s/24 dev eth0" % self.wan_ip)
        self.ns.ip("addr add %s/24 dev eth0" % new_ip)
        self.wan_ip = new_ip

    def move_to_router(self, nat="cone"):
        """Unplugs the device from its network and plugs it in behind a new NAT
        router (another LAN, another public address); the router's outside
        address."""
        self.ns.ip("link del eth0")  # its veth peer, the old router's in0, goes too
        self._plug_behind_router(nat)
        return self.outside_ip

    def start_with_clock_seam(self, **env):
        """Starts the tunnel with the clock seam preloaded; sleep() then
        moves its CLOCK_BOOTTIME as a suspend would."""
        self.boottime_file = os.path.join(self.band.work, "%s.boottime" % self.name)
        with open(self.boottime_file, "w") as f:
            f.write("0\n")
        return self.start(LD_PRELOAD=boottime_shim(), KOR_TEST_BOOTTIME_FILE=self.boottime_file,
                          **env)

    def sleep(self, seconds):
        """The machine slept `seconds` more (only the clock that counts sleep moves)."""
        with open(self.boottime_file) as f:
            total = int(f.read().strip() or 0) + int(seconds)
        tmp = self.boottime_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % total)
        os.replace(tmp, self.boottime_file)

    def listen_port(self):
        rec = self.band.registry(self)
        return rec and rec["report"] and rec["report"]["listen_port"]

    def public_key(self):
        rec = self.band.registry(self)
        return rec and rec["wireguard_pubkey"]


class WgPeer(Member):
    """A standard WireGuard device (wireguard-go and wg, run as they come) on the wan.

    The control service knows it as a band member with its key and endpoint,
    so korvane devices get it as a peer; it is configured with the korvane
    devices' public keys and endpoints.
    """

    count = 0  # peers made by this process (interface names)

    def __init__(self, band, name="wgpeer", band_ip="10.202.0.200", wan_ip=WAN_NET + ".50",
                 port=51820):
        self.band, self.name, self.band_ip, self.wan_ip, self.port = (
            band, name, band_ip, wan_ip, port)
        # The control socket lives in /var/run/wireguard, shared by every
        # namespace: the interface name must be unique on the machine.
        WgPeer.count += 1
        self.ifname = "kvw%dn%d" % (os.getpid() % 10 ** 7, WgPeer.count)
        self.ns = band._netns(name)
        link(self.ns, "eth0", band.wan, "w-" + name[:12])
        band.wan.ip("link set w-%s master br0 up" % name[:12])
        self.ns.ip("addr add %s/24 dev eth0" % wan_ip)
        self.ns.ip("link set eth0 up")
        self.key = sh("wg", "genkey").stdout.strip()
        self.pub = sh("wg", "pubkey", input=self.key).stdout.strip()
        band.extra_secrets[self.key] = "private key of " + name
        self.proc = None
        self.runs = 0
        r = band.ctl("add-device", name=name, wireguard_pubkey=self.pub, private_ip=band_ip,
                     endpoints=["%s:%d/local" % (wan_ip, port)])
        band.extra_secrets[r["jwt"]] = "access token of " + name

    def start(self, devices, endpoints=True, env=None):
        """Runs wireguard-go with the devices as peers (with their endpoints if asked);
        `env` adds to its environment (GOMAXPROCS=1 keeps it to one CPU)."""
        self.runs += 1
        self.proc = self.band.spawn("%s.run%d" % (self.name, self.runs), self.ns,
                                    ["wireguard-go", "-f", self.ifname],
                                    env=dict({"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                                             **(env or {})))
        wait_for("the wireguard-go interface", lambda: self.ns.ip(
            "link show " + self.ifname, check=False).returncode == 0
            or self.band._ended(self.proc), 10)
        conf = ["[Interface]", "PrivateKey = " + self.key, "ListenPort = %d" % self.port]
        for d in devices:
            conf += ["[Peer]", "PublicKey = " + d.public_key(), "AllowedIPs = %s/32" % d.band_ip]
            if endpoints:
                conf.append("Endpoint = %s:%d" % (d.wan_ip, d.listen_port()))
        path = os.path.join(self.band.work, "%s.conf" % self.name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.ns.run("wg", "setconf", self.ifname, path)
        os.unlink(path)
        self.ns.ip("addr add %s/24 dev %s" % (self.band_ip, self.ifname))
        self.ns.ip("link set %s up" % self.ifname)

    def stop(self):
        return self.proc.stop()

    def latest_handshake(self, device):
        """Seconds since the epoch of the last handshake with the device (0: none)."""
        out = self.ns.run("wg", "show", self.ifname, "latest-handshakes").stdout
        for line in out.splitlines():
            k, _, t = line.partition("\t")
            if k == device.public_key():
                return int(t)
        return 0
