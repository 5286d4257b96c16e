#!/usr/bin/env python3
"""korvane.exe as the Windows service under wine, from the installer to its removal.

One device, a namespace with a wine prefix and server of its own
(wine_e2e.WineDevice), goes through what an administrator does:

1. installs korvane-<version>-win64.msi quietly; the service control manager
   then lists Korvane as started automatically, as LocalSystem, with
   "--as-service"; its first start finds no enrollment and stops at once
   with exit code 10;
2. enrolls the machine (korvane -m -e); the machine folder's access lists
   are read back, as far as wine keeps them (it derives them from the Unix
   modes: nobody but SYSTEM and the account may change or read them), and
   an account without the administrators' rights is refused the machine's
   enrollment and the service's registration;
3. starts the service: without wintun.dll it stops with exit code 13 and
   says where the DLL goes; with the Wintun test double there, joined to a
   TUN device (KORTEST_WINTUN_NET from wintun-double.env beside it: a
   service gets no environment from us), the tunnel comes up as the
   service, and ping and TCP transfers checked by their hash pass to and
   from a Linux korvane, which korvane -m -s shows as the peer. While it
   runs, a console tunnel for the same band, korvane --as-service from a
   console and a second service of the same program are each refused with
   a reason and leave its files alone. The service's process killed (a
   crash), the next start comes up again;
4. stops the service: its log file ends in order (the statistics, then
   "Exited."); a start with a log folder that cannot be written still
   brings the tunnel up;
5. upgrades over the running service with a second package (a higher
   version; its program differs by a byte): the new program runs as the
   service again;
6. uninstalls: the service, the event source and the program files are
   gone, the machine's enrollment stays.

Run by scripts/test-windows.sh with KORVANE_MSI, KORVANE_MSI_DIR (the
package's staging folder, for the second build), KORVANE_SERVICE_PROBE,
KORVANE_WINTUN_DOUBLE, KORVANE_WINE_TEMPLATE, KORVANE_EXE and KORVANE_BIN;
exits 77 (skipped) without root or without them.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, HERE)

import bandenv  # noqa: E402
import e2e_case  # noqa: E402
import wine_e2e  # noqa: E402
from wine_datapath_test import BRIDGE_PORT, MTU, TUN_BRIDGE  # noqa: E402

SERVICE = "Korvane"
PROGRAM = r"C:\Program Files\Korvane\korvane.exe"
NBYTES = 256 * 1024
STATE_STOPPED, STATE_RUNNING = 1, 4
SERVICE_SPECIFIC = 1066
NO_ENROLLMENT, NO_WINTUN, ALREADY_RUNNING = 10, 13, 14


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class ServiceDevice(wine_e2e.WineDevice):
    """The machine that the package is installed on; its tunnel is the service."""

    def __init__(self, band, name):
        super().__init__(band, name)
        self.probe_exe = wine_e2e._need("KORVANE_SERVICE_PROBE")
        drive = os.path.join(self.prefix, "drive_c")
        self.program_dir = os.path.join(drive, "Program Files", "Korvane")
        self.machine_dir = os.path.join(drive, "ProgramData", "Pelgrin Networks", "Korvane")
        self.log_dir = os.path.join(self.machine_dir, "log")
        self.bridge = None

    @property
    def enroll_dir(self):
        return os.path.join(self.machine_dir, "enroll")

    def log(self):
        try:
            with open(os.path.join(self.log_dir, "korvane.log"), errors="replace") as f:
                return f.read()
        except (FileNotFoundError, NotADirectoryError):
            return ""

    def command(self, *args):
        return ["wine", PROGRAM] + list(args)

    def enroll_proc(self, token=None, **env):
        token = token or self.band.new_token()
        self.runs += 1
        return self.band.spawn("%s.enroll%d" % (self.name, self.runs), self.ns,
                               self.command("-m", "-e", token, "-n", self.name),
                               env=self.env(**env), split=True)

    def probe(self, *args, timeout=60):
        """service_probe.exe in this prefix: (status, its output)."""
        return self.wine(self.probe_exe, *args, timeout=timeout)

    def query(self, name=SERVICE):
        st, out = self.probe("query", name)
        if st != 0 and not out:
            # Seen once in many runs, right after the restricted runs: the
            # probe ended without a word. Asked again, it answers.
            st, out = self.probe("query", name)
        if st != 0:
            raise AssertionError("service_probe query %s: status %s: %s" % (name, st, out))
        if out.strip() == "absent":
            return None
        m = re.match(r"state=(\d+) win32=(\d+) specific=(\d+) pid=(\d+) start=(\d+) "
                     r"account=(.*) path=(.*)$", out.strip())
        if not m:
            raise AssertionError("service_probe query: %r" % out)
        keys = ("state", "win32", "specific", "pid", "start")
        q = {k: int(m.group(i + 1)) for i, k in enumerate(keys)}
        q.update(account=m.group(6), path=m.group(7))
        return q

    def wait_state(self, state, name=SERVICE, timeout=60, win32=None):
        """Waits until the service is in `state` (and has exit code `win32`); its query."""
        def reached():
            q = self.query(name) or {}
            return q.get("state") == state and (win32 is None or q["win32"] == win32) and q
        return bandenv.wait_for("%s to be in state %d" % (name, state), reached, timeout,
                                interval=0.3)

    def service_pid(self):
        """The Unix PID of the service's process, or None."""
        for pid in wine_e2e.wine_processes(os.path.dirname(self.prefix)):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmd = f.read()
                with open("/proc/%d/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if (b"WINEPREFIX=" + os.fsencode(self.prefix)) in env and b"korvane.exe" in cmd \
                    and b"--as-service" in cmd:
                return pid
        return None

    def _check_alive(self):
        return False  # the service's runs are watched through its state and log

    def settings(self):
        """The service's settings.json: what the console runs get from the environment."""
        e = self.env()
        members = {"api_host": "KORVANE_API_HOST", "api_port": "KORVANE_API_PORT",
                   "ca_bundle": "KORVANE_CA_BUNDLE", "mqtt_host": "KORVANE_MQTT_HOST",
                   "mqtt_port": "KORVANE_MQTT_PORT", "mqtt_user": "KORVANE_MQTT_USER",
                   "mqtt_password": "KORVANE_MQTT_PASSWORD", "stun_server": "KORVANE_STUN_SERVER",
                   "adapter_name": "KORVANE_ADAPTER_NAME"}
        with open(os.path.join(self.machine_dir, "settings.json"), "w") as f:
            json.dump({k: e[v] for k, v in members.items()}, f, indent=2)

    def join_network(self):
        """The double beside the program, joined to the TUN device kv0 here."""
        for k in ("all", "default"):
            self.ns.run("sysctl", "-qw", "net.ipv6.conf.%s.disable_ipv6=1" % k)
        shutil.copy2(self.double, os.path.join(self.program_dir, "wintun.dll"))
        with open(os.path.join(self.program_dir, "wintun-double.env"), "w") as f:
            f.write("KORTEST_WINTUN_NET=127.0.0.1:%d\nKORTEST_WINTUN_NET_IF=%s\n"
                    % (BRIDGE_PORT, bandenv.ADAPTER))
        self.bridge = self.band.spawn("%s.tun_bridge" % self.name, self.ns,
                                      [bandenv.PY, TUN_BRIDGE, bandenv.ADAPTER,
                                       "%s/24" % self.band_ip, str(MTU), str(BRIDGE_PORT)])
        bandenv.wait_for("the TUN bridge", lambda: "ready" in self.bridge.text(), 10)

    def start_service(self, timeout=60):
        """Starts the service; returns once the broker holds its subscription
        and it has built its peer table (with the offset of its log's start)."""
        mark = len(self.log())
        n = self.band.subscriptions()
        st, out = self.probe("start", SERVICE)
        if st != 0:
            raise AssertionError("start: %s\n%s" % (out, self.log()[mark:]))
        bandenv.wait_for("the service to subscribe",
                         lambda: self.band.subscriptions() > n or self._ended(mark), timeout)
        self.wait_line("Completed to update the wireguard peers information.", mark)
        return mark

    def _ended(self, mark):
        log = self.log()[mark:]
        if "band [INFO] Exited." in log or "[ERROR]" in log:
            raise AssertionError("the service ended:\n%s" % log)
        return False

    def wait_line(self, text, mark=0, timeout=30):
        bandenv.wait_for("the service to log %r" % text, lambda: text in self.log()[mark:],
                         timeout, interval=0.1)

    def machine_status(self, *args):
        """`korvane -m -s` through the installed program: (exit status, standard output)."""
        st, out, err = self.run("-m", "-s", *args)
        return st, out


class ServiceLifecycle(wine_e2e.WineCase):
    def msiexec(self, w, *args):
        st, out = w.wine("msiexec", *args, timeout=120)
        self.assertEqual(st, 0, "msiexec %s: %s" % (" ".join(args), out))

    def next_package(self):
        """The second build: the same package a version up, its program a byte longer."""
        stage = os.path.join(self.band.work, "msi-next")
        shutil.copytree(os.environ["KORVANE_MSI_DIR"], stage)
        with open(os.path.join(stage, "korvane.exe"), "ab") as f:
            f.write(b"\0")
        out = os.path.join(self.band.work, "korvane-next-win64.msi")
        version = os.environ.get("KORVANE_MSI_NEXT_VERSION", "0.0.999")
        subprocess.run(["wixl", "-a", "x64", "-o", out, "-D", "Version=" + version,
                        "korvane.wxs"], cwd=stage, check=True, capture_output=True, timeout=120)
        return out, sha256(os.path.join(stage, "korvane.exe"))

    def assert_refused_and_untouched(self, w, args, reason, files):
        before = {f: (os.stat(f).st_mtime_ns, sha256(f)) for f in files}
        st, out, err = w.run(*args)
        text = out + err
        self.assertEqual(st, 1, text)
        self.assertIn(reason, text)
        self.assertNotIn("stunc", text, "the refused one went on: " + text)
        self.assertEqual({f: (os.stat(f).st_mtime_ns, sha256(f)) for f in files}, before)

    def test_install_enroll_run_stop_upgrade_uninstall(self):
        band = self.band
        w = ServiceDevice(band, "wsvc")
        band.devices.append(w)
        msi = wine_e2e.windows_path(os.environ["KORVANE_MSI"])

        # 1. Installed quietly: registered, and its first start ends at once.
        self.msiexec(w, "/i", msi, "/qn")
        q = w.wait_state(STATE_STOPPED, win32=SERVICE_SPECIFIC)
        self.assertEqual((q["start"], q["account"], q["path"]),
                         (2, "LocalSystem", PROGRAM + " --as-service"), q)
        self.assertEqual((q["win32"], q["specific"]), (SERVICE_SPECIFIC, NO_ENROLLMENT), q)
        self.assertIn("BANDEC_XXXXX: No enrollment in ", w.log())
        for f in ("korvane.exe", "README.md", "LICENSE.txt", "OpenSSL-LICENSE.txt",
                  "Jansson-LICENSE.txt", "mingw-w64-runtime-COPYRIGHT.txt"):
            self.assertTrue(os.path.isfile(os.path.join(w.program_dir, f)), f)
        st, out = w.wine("reg", "query",
                         r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Korvane")
        self.assertIn(PROGRAM, out)

        # 2. The machine enrolled; its folder's lists as wine keeps them.
        w.enroll()
        w.settings()
        for path in (w.machine_dir, w.enroll_dir, w.band_file()):
            st, sd = w.probe("sd", wine_e2e.windows_path(path))
            self.assertEqual(st, 0, sd)
            aces = re.findall(r"\(([^)]*)\)", sd)
            others = [a for a in aces if a.split(";")[-1] not in ("SY", "BA")
                      and not a.split(";")[-1].startswith("S-1-5-21-")]
            self.assertEqual(others, [], "%s: %s" % (path, sd))
            self.assertEqual(os.stat(path).st_mode & 0o077 & ~0o050, 0, "%s: %s" % (path, sd))
        # A machine folder that others may write (on wine: its others' bits)
        # is refused, and nothing in it is touched.
        mode = os.stat(w.machine_dir).st_mode & 0o7777
        os.chmod(w.machine_dir, 0o777)
        self.assert_refused_and_untouched(w, ["-m", "-e", "T", "-n", "N"],
                                          "can be changed by others than SYSTEM and the "
                                          "administrators (Everyone)", [w.band_file()])
        os.chmod(w.machine_dir, mode)
        for args, reason in ((["-m", "-e", "T", "-n", "N"], "-m needs an administrator console"),
                             (["--install-service"], "--install-service needs an administrator"),
                             (["--remove-service"], "--remove-service needs an administrator")):
            st, out = w.wine(w.probe_exe, "restricted", PROGRAM, *args)
            self.assertEqual(st, 1, out)
            self.assertIn(reason, out)
        self.assertEqual(w.query()["start"], 2)

        # 3. Without wintun.dll it says where the DLL goes, and stops.
        self.assertEqual(w.probe("start", SERVICE)[0], 0)
        bandenv.wait_for("the service's word on wintun.dll",
                         lambda: "wintun.dll was not found" in w.log(), 30, interval=0.1)
        q = w.wait_state(STATE_STOPPED, win32=SERVICE_SPECIFIC)
        self.assertEqual(q["specific"], NO_WINTUN, q)
        self.assertIn(r"wintun.dll was not found next to korvane.exe (C:\Program Files\Korvane)",
                      w.log())

        lin = band.add_device("lsvc")
        lin.enroll()
        w.join_network()
        mark = w.start_service()
        lin.start()
        band.settle([w, lin], timeout=60)
        self.assertIn("band [INFO] The Korvane service starts (pid", w.log()[mark:])
        self.assertIsNotNone(w.ping_until(lin, timeout=30))
        self.assertIsNotNone(lin.ping_until(w, timeout=10))
        self.assert_transfer(w, lin, NBYTES)
        self.assert_transfer(lin, w, NBYTES)
        # (A configuration that changed makes the peer afresh: its session
        # shows again after the next handshake and the next write.)
        peer_row = re.compile(r"\n%s +\S+ +direct " % re.escape(lin.band_ip))

        def shown():
            st, view = w.machine_status()
            return st == 0 and peer_row.search(view)
        bandenv.wait_for("korvane -m -s to show the peer reached directly", shown, 30,
                         interval=0.5)

        # Beside it, a console tunnel of the same band, the service's own
        # option from a console, and a second service of the same program:
        # each refused, the service's files left as they are.
        files = [w.band_file(), w.cache_file()]
        self.assert_refused_and_untouched(w, ["-m"], "Another tunnel runs for band", files)
        st, out, err = w.run("--as-service")
        self.assertEqual(st, 1, out + err)
        self.assertIn("--as-service is for the service control manager", err)
        self.assertEqual(w.probe("create", "Korvane2", '"%s" --as-service' % PROGRAM)[0], 0)
        self.assertEqual(w.probe("start", "Korvane2")[0], 0)
        q2 = w.wait_state(STATE_STOPPED, "Korvane2", win32=SERVICE_SPECIFIC)
        self.assertEqual((q2["win32"], q2["specific"]), (SERVICE_SPECIFIC, ALREADY_RUNNING), q2)
        self.assertEqual(w.probe("delete", "Korvane2")[0], 0)
        self.assertEqual(w.query()["state"], STATE_RUNNING)
        self.assertIsNotNone(w.ping(lin, timeout=3))

        # The service's process dies (a crash), leaving its status file and
        # claim behind: the next start comes up again. (Windows' recovery
        # actions would start it; wine's service control manager does not
        # even see the end, so the test starts it.)
        pid = w.query()["pid"]
        os.kill(w.service_pid(), signal.SIGKILL)
        bandenv.wait_for("the killed process to be gone", lambda: w.service_pid() is None, 10)
        self.assertTrue(os.path.exists(w.status_file()))
        mark = w.start_service()
        self.assertNotEqual(w.query()["pid"], pid)
        self.assertIsNotNone(w.ping_until(lin, timeout=30))

        # 4. Stopped: the end in order, in its log file.
        self.assertEqual(w.probe("stop", SERVICE)[0], 0)
        q = w.wait_state(STATE_STOPPED)
        self.assertEqual((q["win32"], q["specific"]), (0, 0), q)
        log = w.log()[mark:]
        self.assertRegex(log, bandenv.STATS_RE)
        self.assertEqual(log.rstrip().splitlines()[-1].split("] ", 1)[1], "band [INFO] Exited.",
                         log)
        self.assertFalse(os.path.exists(w.status_file()))

        # A log folder that cannot be written (a file in its place): the
        # tunnel still comes up, as korvane -m -s tells.
        os.rename(w.log_dir, w.log_dir + ".kept")
        with open(w.log_dir, "w") as f:
            f.write("not a folder\n")
        n = band.subscriptions()
        self.assertEqual(w.probe("start", SERVICE)[0], 0)
        bandenv.wait_for("the service to subscribe", lambda: band.subscriptions() > n, 60)
        bandenv.wait_for("korvane -m -s to show the tunnel",
                         lambda: w.machine_status()[0] == 0, 30, interval=0.5)
        os.unlink(w.log_dir)
        os.rename(w.log_dir + ".kept", w.log_dir)
        self.assertEqual(w.query()["state"], STATE_RUNNING)

        # 5. Upgraded over the running service: the new program runs as it.
        pid = w.query()["pid"]
        mark = len(w.log())
        msi2, next_hash = self.next_package()
        self.msiexec(w, "/i", wine_e2e.windows_path(msi2), "/qn")
        q = w.wait_state(STATE_RUNNING)
        self.assertNotEqual(q["pid"], pid)
        self.assertEqual(sha256(os.path.join(w.program_dir, "korvane.exe")), next_hash)
        w.wait_line("Completed to update the wireguard peers information.", mark, timeout=60)
        self.assertIsNotNone(w.ping_until(lin, timeout=30))

        # 6. Uninstalled: service, source and program gone, the enrollment kept.
        self.msiexec(w, "/x", wine_e2e.windows_path(msi2), "/qn")
        bandenv.wait_for("the service to be gone", lambda: w.query() is None, 30, interval=0.3)
        left = sorted(os.listdir(w.program_dir)) if os.path.isdir(w.program_dir) else []
        self.assertEqual(left, ["wintun-double.env", "wintun.dll"])  # ours, not the package's
        self.assertTrue(os.path.isfile(w.band_file()))
        st, out = w.wine("reg", "query",
                         r"HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Korvane")
        self.assertNotIn(PROGRAM, out)
        self.assertEqual(lin.stop(), 0, lin.log())
        w.bridge.stop()


if __name__ == "__main__":
    for var in ("KORVANE_MSI", "KORVANE_MSI_DIR", "KORVANE_SERVICE_PROBE", "KORVANE_EXE",
                "KORVANE_WINTUN_DOUBLE", "KORVANE_WINE_TEMPLATE"):
        if not os.environ.get(var):
            print("skipped: %s is not set (scripts/test-windows.sh sets it)" % var)
            sys.exit(77)
    e2e_case.main()
