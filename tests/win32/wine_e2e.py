"""wine_e2e: korvane.exe under wine as a device of a bandenv band.

    with bandenv.Band() as band:
        w = WineDevice(band, "wina")      # a namespace on the wan, its own wine prefix
        w.enroll()
        w.start()

Every wine device has a wine prefix of its own, cloned from a template that
the Windows stage made once (KORVANE_WINE_TEMPLATE), and its own wine
server, started inside the device's namespace: the server creates the
sockets of its Windows processes, so they live in that namespace, and the
programs find the server by the path of its Unix socket, which crosses
namespaces. korvane.exe runs from a folder of its own with the Wintun test
double beside it as wintun.dll. The server is stopped by its PID with the
band.
"""

import glob
import os
import re
import shutil
import signal
import subprocess

import bandenv
import e2e_case

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def _need(var):
    v = os.environ.get(var)
    if not v or not os.path.exists(v):
        raise RuntimeError("%s is not set or does not exist (run scripts/test-windows.sh)" % var)
    return v


def wine_processes(under):
    """PIDs of the processes whose wine prefix lies under the folder `under`."""
    under = os.path.join(os.path.abspath(under), "")
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        for v in env:
            if v.startswith(b"WINEPREFIX=") and os.fsdecode(v[11:]).startswith(under):
                found.append(int(pid))
                break
    return found


def end_wine_processes(under, timeout=10):
    """Waits for the Windows processes whose prefix lies under `under` to end;
    kills those still there after `timeout` s and returns their PIDs."""
    try:
        bandenv.wait_for("the wine processes to end", lambda: not wine_processes(under), timeout)
        return []
    except bandenv.Timeout:
        left = wine_processes(under)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        return left


class WineCase(e2e_case.BandCase):
    """A band for each test, after which no Windows process of it is left."""

    def setUp(self):
        # Runs after the band's own clean-up: no Windows process outlives it.
        self.addCleanup(self.no_wine_left)
        super().setUp()

    def no_wine_left(self):
        left = end_wine_processes(os.path.join(self.band.work, "wine"))
        self.assertEqual(left, [], "Windows processes outlived the band")


def _sweep_stale():
    """Ends the Windows processes that harnesses no longer alive left behind.

    (A harness that is killed cannot stop its servers; their processes keep
    running in namespaces that are gone.)
    """
    pattern = re.compile(r"^/tmp/%s(\d+)(?:x\d+)?-[^/]+/wine/" % bandenv.NS_PREFIX)
    for pid in wine_processes("/tmp"):
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = [v for v in f.read().split(b"\0") if v.startswith(b"WINEPREFIX=")]
        except OSError:
            continue
        m = env and pattern.match(os.fsdecode(env[0][11:]))
        if not m or os.path.exists("/proc/%s" % m.group(1)):
            continue
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class WineServer(bandenv.Proc):
    """A device's wine server, in its namespace, persistent until stopped.

    Stopping it ends every Windows process of its prefix first
    (`wineserver -k`): the system processes wine starts for a prefix
    (services, device hosts) would outlive a server that is only signalled.
    """

    def __init__(self, device, log):
        self.device = device
        super().__init__("%s.wineserver" % device.name,
                         ["ip", "netns", "exec", device.ns.name, "wineserver", "-f", "-p"],
                         log, env=device.wine_env())

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.running():
            subprocess.run(["wineserver", "-k"], env=self.device.wine_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=timeout, check=False)
            self.wait(timeout)
        return super().stop(sig, timeout)


def _clone_prefix(template, prefix):
    """A wine prefix of its own from the template, at little cost.

    The system folder (most of the prefix's 700 MB) is hard-linked: wine
    only adds files there. What wine rewrites or the program writes is
    copied: the registry files (wine replaces them whole, but they must
    not start shared), the users' folders (the data folder lives there).
    """
    shutil.copytree(template, prefix, symlinks=True, copy_function=os.link,
                    ignore=shutil.ignore_patterns("wineserver"))
    for name in os.listdir(prefix):
        p = os.path.join(prefix, name)
        if os.path.isfile(p) and not os.path.islink(p):
            os.unlink(p)
            shutil.copy2(os.path.join(template, name), p)
    users = os.path.join(prefix, "drive_c", "users")
    shutil.rmtree(users)
    shutil.copytree(os.path.join(template, "drive_c", "users"), users, symlinks=True)


def windows_path(path):
    """The path wine gives a Unix path (its Z: drive is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WineDevice(bandenv.Device):
    swept = False

    def __init__(self, band, name, nat=None, exe_var="KORVANE_EXE"):
        if not WineDevice.swept:
            _sweep_stale()
            WineDevice.swept = True
        super().__init__(band, name, nat)
        self.exe_src = _need(exe_var)
        self.double = _need("KORVANE_WINTUN_DOUBLE")
        template = _need("KORVANE_WINE_TEMPLATE")
        self.prefix = os.path.join(band.work, "wine", name)
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        _clone_prefix(template, self.prefix)
        self.bindir = os.path.join(band.work, "wine", name + "-bin")
        os.makedirs(self.bindir)
        self.exe = os.path.join(self.bindir, "korvane.exe")
        shutil.copy2(self.exe_src, self.exe)
        shutil.copy2(self.double, os.path.join(self.bindir, "wintun.dll"))
        self.server = WineServer(self, os.path.join(band.logs, "%s.wineserver.log" % name))
        band.procs.append(self.server)
        bandenv.wait_for("the wine server of %s" % name, self._server_up, 15)

    def wine_env(self):
        return {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                "HOME": os.environ.get("HOME", "/root"), "USER": os.environ.get("USER", "root"),
                "WINEPREFIX": self.prefix, "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree,mshtml="}

    def _server_up(self):
        if not self.server.running():
            raise RuntimeError("the wine server of %s ended:\n%s" % (self.name, self.server.text()))
        st = os.stat(self.prefix)
        pattern = "/tmp/.wine-%d/server-%x-%x/socket" % (os.getuid(), st.st_dev, st.st_ino)
        return any(os.path.exists(p) for p in
                   glob.glob(pattern) + glob.glob("/tmp/wine-*/server-%x-%x/socket"
                                                  % (st.st_dev, st.st_ino)))

    def env(self, **extra):
        e = super().env(**extra)
        del e["XDG_DATA_HOME"]
        e.update(self.wine_env())
        # The settings name files as Windows sees them.
        e["KORVANE_CA_BUNDLE"] = windows_path(self.band.ca)
        e.update({k: str(v) for k, v in extra.items()})
        return {k: v for k, v in e.items() if v != ""}

    @property
    def appdata(self):
        user = os.environ.get("USER", "root")
        return os.path.join(self.prefix, "drive_c", "users", user, "AppData", "Roaming")

    @property
    def enroll_dir(self):
        return os.path.join(self.appdata, "Pelgrin Networks", "Korvane", "enroll")

    def command(self, *args):
        return ["wine", self.exe] + list(args)

    def enroll_proc(self, token=None, **env):
        token = token or self.band.new_token()
        self.runs += 1
        return self.band.spawn("%s.enroll%d" % (self.name, self.runs), self.ns,
                               self.command("-e", token, "-n", self.name), env=self.env(**env),
                               split=True)

    def wine(self, exe, *args, timeout=60):
        """Runs another Windows program in this device's prefix: (status, output)."""
        self.runs += 1
        p = self.band.spawn("%s.%s%d" % (self.name, os.path.basename(exe), self.runs), self.ns,
                            ["wine", exe] + [str(a) for a in args], env=self.wine_env())
        st = p.wait(timeout)
        if st is None:
            p.stop()
        return st, p.text()

    def run(self, *args, timeout=60):
        """Runs korvane.exe with these arguments to its end: (status, stdout, stderr).

        The output goes to files, not pipes: wine's own service processes
        inherit them and outlive the program.
        """
        self.runs += 1
        p = self.band.spawn("%s.cmd%d" % (self.name, self.runs), self.ns, self.command(*args),
                            env=self.env(), split=True)
        st = p.wait(timeout)
        if st is None:
            p.stop()
            raise AssertionError("korvane.exe %s did not end within %d s" % (" ".join(args),
                                                                               timeout))
        return st, p.text(), p.text("err")

    def start(self, subscribed=True, **env):
        self.runs += 1
        n = self.band.subscriptions() if self.band.broker else None
        self.proc = self.band.spawn("%s.run%d" % (self.name, self.runs), self.ns,
                                    self.command(), env=self.env(**env), split=True)
        if subscribed and n is not None:
            wait = bandenv.wait_for
            wait("%s to subscribe" % self.name,
                 lambda: self.band.subscriptions() > n or self._check_alive(), 60)
        return self.proc
