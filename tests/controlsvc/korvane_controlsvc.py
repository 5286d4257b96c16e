#!/usr/bin/env python3
"""A small control service for korvane bands, for tests and demonstrations.

It speaks the two API calls that devices make over HTTPS:

  POST /api/band/enroll   {"token", "name", "wireguard_pubkey"}
                          -> {"status": 200, "band": {...}} or {"status", "msg"}
  POST /api/band/conf     Authorization: <access token>
                          {"interface": {"listen_port", "addresses"},
                           "stun_nattype", "stun_mapped_addr", "fetch_type"}
                          -> {"status": 200, "conf": {...}} with an ETag,
                             304 when If-None-Match names the current one,
                             or {"status", "msg"}

and an administration API under /admin/ (guarded by a random admin token kept
in the state directory) through which tests change the band: enrollment tokens,
devices added, removed or moved, a relay endpoint, canned or padded replies,
the request log, thousands of silent synthetic devices at once (add-synthetic),
and a {"event": "conf"} announcement on "/band/<uuid>" over
MQTT (through mosquitto_pub). With a broker it also announces on its own when
the band changes and when a device reports new whereabouts (a first report, a
new port or address), so that its peers fetch the endpoints at once. Addresses
inside the band network (a device's own tunnel adapter) are never endpoints.

Sub-commands:
  mkcert --dir DIR [--host NAME ...]   make a CA and a server certificate
  serve  --dir DIR [options]           run the service (writes DIR/port when ready)
  ctl    --dir DIR COMMAND [args]      talk to a running service

Only the Python standard library is needed to serve; mkcert uses the
"cryptography" package (or the openssl command when that is missing).
"""

import argparse
import base64
import binascii
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.request
import uuid as uuidlib

MAX_REQUEST_BODY = 64 * 1024


# ---------------------------------------------------------------- files

def write_atomic(path, data, mode=0o600):
    """Writes `data` (bytes or str) to `path` through a renamed temporary file."""
    if isinstance(data, str):
        data = data.encode()
    d = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=d, prefix=".tmp-")
    try:
        os.fchmod(fd, mode)
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


# ---------------------------------------------------------------- certificates

def mkcert(directory, hosts):
    os.makedirs(directory, exist_ok=True)
    hosts = list(dict.fromkeys(["localhost", "127.0.0.1"] + list(hosts or [])))
    try:
        _mkcert_cryptography(directory, hosts)
    except ImportError:
        _mkcert_openssl(directory, hosts)


def _mkcert_cryptography(directory, hosts):
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    start = now - datetime.timedelta(days=1)
    end = now + datetime.timedelta(days=3650)

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "korvane test CA")])
    ca_cert = (
        x509.CertificateBuilder()
        .subject_name(ca_name).issuer_name(ca_name)
        .public_key(ca_key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                     content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    sans = []
    for h in hosts:
        try:
            sans.append(x509.IPAddress(ipaddress.ip_address(h)))
        except ValueError:
            sans.append(x509.DNSName(h))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, hosts[0])]))
        .issuer_name(ca_name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.SubjectAlternativeName(sans), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                       critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )

    def pem_key(k):
        return k.private_bytes(serialization.Encoding.PEM,
                               serialization.PrivateFormat.PKCS8,
                               serialization.NoEncryption())

    write_atomic(os.path.join(directory, "ca.key"), pem_key(ca_key))
    write_atomic(os.path.join(directory, "ca.pem"),
                 ca_cert.public_bytes(serialization.Encoding.PEM), 0o644)
    write_atomic(os.path.join(directory, "server.key"), pem_key(key))
    write_atomic(os.path.join(directory, "server.pem"),
                 cert.public_bytes(serialization.Encoding.PEM), 0o644)


def _mkcert_openssl(directory, hosts):
    def run(*args):
        subprocess.run(["openssl"] + list(args), check=True, capture_output=True)

    p = lambda n: os.path.join(directory, n)  # noqa: E731
    sans = ",".join(("IP:" if _is_ip(h) else "DNS:") + h for h in hosts)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "3650",
        "-subj", "/CN=korvane test CA", "-addext", "basicConstraints=critical,CA:TRUE")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + hosts[0])
    ext = p("server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % sans)
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.pem"), "-days", "3650", "-extfile", ext)
    for n in ("ca.key", "server.key"):
        os.chmod(p(n), 0o600)


def _is_ip(h):
    try:
        ipaddress.ip_address(h)
        return True
    except ValueError:
        return False


# ---------------------------------------------------------------- the band registry

def b64key_ok(text):
    if not isinstance(text, str) or len(text) != 44:
        return False
    try:
        return len(base64.b64decode(text, validate=True)) == 32
    except (binascii.Error, ValueError):
        return False


def dotted_ok(text):
    if not isinstance(text, str):
        return False
    try:
        ipaddress.IPv4Address(text)
        return True
    except ValueError:
        return False


class Registry:
    """All bands, devices and tokens. Every method runs under self.lock."""

    def __init__(self, args):
        self.lock = threading.RLock()
        self.bands = {}       # uuid -> band dict
        self.tokens = {}      # enrollment token -> band uuid (one use each)
        self.devices = {}     # device id -> device dict
        self.relay = None     # {"address", "port"} or None
        self.injections = []  # canned replies: {"path", "http_status", "body", "etag", "count"}
        self.pads = {}        # path -> total body length of the next answer
        self.requests = []    # what devices sent, for tests to inspect
        self.mqtt = None
        self.state_file = args.state
        if self.state_file and os.path.exists(self.state_file):
            self._load(self.state_file)
        if not self.bands:
            self.add_band(args.band_uuid or str(uuidlib.uuid4()), args.band_name,
                          args.network, args.mtu)
        for t in args.token or []:
            self.tokens[t] = self.default_band()
        if args.relay:
            self.set_relay(args.relay)
        if args.mqtt_host:
            self.mqtt = {"host": args.mqtt_host, "port": str(args.mqtt_port),
                         "user": args.mqtt_user, "password": args.mqtt_password}

    # -- persistence (optional: a demo band survives restarts)

    def _load(self, path):
        with open(path) as f:
            st = json.load(f)
        self.bands = st.get("bands", {})
        self.tokens = st.get("tokens", {})
        self.devices = st.get("devices", {})
        self.relay = st.get("relay")

    def save(self):
        if not self.state_file:
            return
        st = {"bands": self.bands, "tokens": self.tokens, "devices": self.devices,
              "relay": self.relay}
        write_atomic(self.state_file, json.dumps(st, indent=2))

    # -- bands and devices

    def default_band(self):
        return next(iter(self.bands))

    def add_band(self, band_uuid, name, network, mtu):
        band_uuid = str(uuidlib.UUID(band_uuid))
        net = ipaddress.IPv4Network(network, strict=False)
        self.bands[band_uuid] = {"uuid": band_uuid, "name": name, "network": str(net),
                                 "mtu": int(mtu)}
        return self.bands[band_uuid]

    def band_devices(self, band_uuid):
        return [d for d in self.devices.values() if d["band"] == band_uuid]

    def next_address(self, band_uuid):
        net = ipaddress.IPv4Network(self.bands[band_uuid]["network"])
        used = {d["private_ip"] for d in self.band_devices(band_uuid)}
        for host in net.hosts():
            if str(host) not in used:
                return str(host)
        return None

    def add_device(self, band_uuid, name, pubkey, private_ip=None):
        if band_uuid not in self.bands:
            raise ValueError("no such band")
        if not b64key_ok(pubkey):
            raise ValueError("wireguard_pubkey is not a base64 key of 32 bytes")
        for d in self.band_devices(band_uuid):
            if d["wireguard_pubkey"] == pubkey:
                # A device enrolling again with the same key keeps its address.
                private_ip = private_ip or d["private_ip"]
                del self.devices[d["id"]]
                break
        ip = private_ip or self.next_address(band_uuid)
        if ip is None:
            raise ValueError("the band network is full")
        dev = {"id": secrets.token_hex(8), "band": band_uuid, "name": name,
               "wireguard_pubkey": pubkey, "private_ip": ip,
               "jwt": "kvt." + secrets.token_urlsafe(32),
               "report": None,      # the last conf request's body
               "override": None}    # endpoints set by the administrator
        self.devices[dev["id"]] = dev
        return dev

    def add_synthetic(self, band_uuid, count, prefix, endpoint_net, port):
        """`count` devices with random keys, band addresses from the free ones
        and one endpoint each on an address of `endpoint_net` that nothing
        answers: silent members of a large band, made in one pass."""
        if band_uuid not in self.bands:
            raise ValueError("no such band")
        if not isinstance(count, int) or not 0 < count <= 100000:
            raise ValueError("count must be 1..100000")
        used = {d["private_ip"] for d in self.band_devices(band_uuid)}
        hosts = (str(h) for h in ipaddress.IPv4Network(self.bands[band_uuid]["network"]).hosts()
                 if str(h) not in used)
        eps = ipaddress.IPv4Network(endpoint_net, strict=False)
        if eps.num_addresses < 4:
            raise ValueError("endpoint_net is too small")
        made = []
        for i in range(count):
            ip = next(hosts, None)
            if ip is None:
                raise ValueError("the band network is full after %d devices" % i)
            ep = str(eps.network_address + 1 + i % (eps.num_addresses - 2))
            dev = {"id": secrets.token_hex(8), "band": band_uuid, "name": "%s%d" % (prefix, i),
                   "wireguard_pubkey": base64.b64encode(secrets.token_bytes(32)).decode(),
                   "private_ip": ip, "jwt": "kvt." + secrets.token_urlsafe(32),
                   "report": None,
                   "override": [{"address": ep, "port": int(port), "type": "local"}]}
            self.devices[dev["id"]] = dev
            made.append(dev)
        return made

    def find_device(self, key, band_uuid=None):
        """A device by id, name or band address (within one band when given)."""
        for d in self.devices.values():
            if band_uuid and d["band"] != band_uuid:
                continue
            if key in (d["id"], d["name"], d["private_ip"]):
                return d
        return None

    def device_by_jwt(self, jwt):
        for d in self.devices.values():
            if hmac.compare_digest(d["jwt"].encode(), jwt.encode()):
                return d
        return None

    def set_relay(self, text):
        if not text:
            self.relay = None
            return
        host, _, port = text.rpartition(":")
        if not dotted_ok(host) or not port.isdigit():
            raise ValueError("relay must be IPv4:port")
        self.relay = {"address": host, "port": int(port)}

    # -- configuration

    def endpoints_of(self, dev):
        if dev["override"] is not None:
            return list(dev["override"])
        eps = []
        rep = dev["report"]
        if rep:
            port = rep["listen_port"]
            mapped = rep["stun_mapped_addr"]
            seen = set()
            addrs = rep["addresses"]
            # A device reports its own tunnel adapter too: an address inside
            # the band network is never a way to reach it.
            band_net = ipaddress.IPv4Network(self.bands[dev["band"]]["network"])
            # The list ends with the mapped address; everything before it is local.
            for i, a in enumerate(addrs):
                is_last = i == len(addrs) - 1
                if a in seen or a == "0.0.0.0" or ipaddress.IPv4Address(a) in band_net:
                    continue
                seen.add(a)
                kind = "stun" if is_last and a == mapped else "local"
                eps.append({"address": a, "port": port, "type": kind})
        if self.relay:
            eps.append({"address": self.relay["address"], "port": self.relay["port"],
                        "type": "proxy"})
        return eps

    def conf_for(self, dev):
        band = self.bands[dev["band"]]
        net = ipaddress.IPv4Network(band["network"])
        rep = dev["report"] or {}
        peers = []
        for other in self.band_devices(dev["band"]):
            if other["id"] == dev["id"]:
                continue
            eps = self.endpoints_of(other)
            if not eps:
                continue  # not reachable yet: it has not reported where it is
            peers.append({"wireguard_pubkey": other["wireguard_pubkey"],
                          "private_ip": other["private_ip"],
                          "private_mask": "255.255.255.255",
                          "name": other["name"],
                          "device_addresses": eps})
        return {"interface": {"private_ip": dev["private_ip"],
                              "private_mask": str(net.netmask),
                              "mtu": band["mtu"],
                              "listen_port": rep.get("listen_port", 51820),
                              "nat_type": rep.get("stun_nattype", 0),
                              "remote_addr": rep.get("stun_mapped_addr", "0.0.0.0")},
                "peers": peers}

    # -- MQTT announcement

    def notify(self, band_uuid):
        if not self.mqtt:
            return "no broker configured"
        cmd = ["mosquitto_pub", "-h", self.mqtt["host"], "-p", self.mqtt["port"],
               "-t", "/band/%s" % band_uuid, "-m", json.dumps({"event": "conf"}), "-q", "0"]
        with tempfile.TemporaryDirectory() as cfg:
            env = dict(os.environ, XDG_CONFIG_HOME=cfg)
            # The broker credentials go through mosquitto_pub's own option
            # file, readable by us only, so they never show in a process list.
            opts = []
            if self.mqtt["user"]:
                opts.append("-u %s" % self.mqtt["user"])
            if self.mqtt["password"]:
                opts.append("-P %s" % self.mqtt["password"])
            write_atomic(os.path.join(cfg, "mosquitto_pub"), "\n".join(opts) + "\n")
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10, env=env)
        return "published" if r.returncode == 0 else "mosquitto_pub failed: " + r.stderr.strip()


# ---------------------------------------------------------------- HTTPS

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "korvane-controlsvc/1"

    def log_message(self, fmt, *args):  # quiet by default; --verbose logs paths only
        if self.server.verbose:
            sys.stderr.write("controlsvc: %s %s\n" % (self.command, self.path))

    # -- plumbing

    def reply(self, http_status, body=b"", etag=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(http_status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if etag:
            self.send_header("ETag", etag)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def read_body(self):
        try:
            n = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            return None
        if n < 0 or n > MAX_REQUEST_BODY:
            return None
        return self.rfile.read(n)

    def json_error(self, status, msg):
        self.reply(200, {"status": status, "msg": msg})

    def padded(self, path, obj):
        """The JSON text of `obj`, padded to the length an admin asked for."""
        text = json.dumps(obj)
        reg = self.server.reg
        want = reg.pads.pop(path, None)
        if want is not None:
            base = json.dumps(dict(obj, pad=""))
            fill = want - len(base)
            if fill >= 0:
                text = json.dumps(dict(obj, pad="x" * fill))
        return text

    def injected(self, path):
        reg = self.server.reg
        for inj in reg.injections:
            if inj["path"] == path:
                inj["count"] -= 1
                if inj["count"] <= 0:
                    reg.injections.remove(inj)
                return inj
        return None

    # -- dispatch

    def do_GET(self):
        self.reply(405, {"status": 405, "msg": "POST only"})

    def do_POST(self):
        raw = self.read_body()
        if raw is None:
            self.reply(413, {"status": 413, "msg": "bad request body"})
            return
        path = self.path.split("?", 1)[0]
        if path.startswith("/admin/"):
            self.admin(path[len("/admin/"):], raw)
            return
        reg = self.server.reg
        with reg.lock:
            try:
                body_json = json.loads(raw) if raw else None
            except ValueError:
                body_json = None
            hdrs = {k.lower(): v for k, v in self.headers.items()}
            if "authorization" in hdrs:
                hdrs["authorization"] = "<masked>"
            reg.requests.append({"path": path, "headers": hdrs, "body": body_json,
                                 "body_text": raw.decode("utf-8", "replace")})
            inj = self.injected(path)
            if inj:
                self.reply(inj["http_status"], inj["body"], inj.get("etag"))
                return
            if path == "/api/band/enroll":
                self.enroll(body_json)
            elif path == "/api/band/conf":
                self.conf(body_json)
            else:
                self.reply(404, {"status": 404, "msg": "no such path"})

    def enroll(self, req):
        reg = self.server.reg
        if not isinstance(req, dict):
            return self.json_error(400, "the body is not a JSON object")
        token, name, pub = req.get("token"), req.get("name"), req.get("wireguard_pubkey")
        if not isinstance(token, str) or not isinstance(name, str) or not name:
            return self.json_error(400, "token and name are required")
        band_uuid = None
        for t in list(reg.tokens):
            if hmac.compare_digest(t.encode(), token.encode()):
                band_uuid = reg.tokens[t]
                break
        if band_uuid is None:
            return self.json_error(401, "Invalid or used enrollment token.")
        try:
            dev = reg.add_device(band_uuid, name, pub)
        except ValueError as e:
            return self.json_error(400, str(e))
        del reg.tokens[t]  # one use
        reg.save()
        band = reg.bands[band_uuid]
        answer = {"status": 200,
                  "band": {"uuid": band["uuid"], "name": band["name"], "jwt": dev["jwt"],
                           "device_id": dev["id"], "private_ip": dev["private_ip"]}}
        self.reply(200, self.padded("/api/band/enroll", answer))

    def conf(self, req):
        reg = self.server.reg
        jwt = self.headers.get("Authorization", "")
        dev = reg.device_by_jwt(jwt) if jwt else None
        if dev is None:
            return self.json_error(401, "Unknown access token.")
        if not isinstance(req, dict):
            return self.json_error(400, "the body is not a JSON object")
        iface = req.get("interface")
        if not isinstance(iface, dict):
            return self.json_error(400, "interface is required")
        port, addrs = iface.get("listen_port"), iface.get("addresses")
        nat, mapped = req.get("stun_nattype"), req.get("stun_mapped_addr")
        if (not isinstance(port, int) or not 0 < port < 65536 or not isinstance(addrs, list)
                or not all(dotted_ok(a) for a in addrs) or not isinstance(nat, int)
                or not dotted_ok(mapped)
                or req.get("fetch_type") not in ("when_it_runs_first", "when_it_gots_a_event")):
            return self.json_error(400, "malformed report")
        before = reg.endpoints_of(dev)
        dev["report"] = {"listen_port": port, "addresses": addrs, "stun_nattype": nat,
                         "stun_mapped_addr": mapped, "fetch_type": req["fetch_type"]}
        if reg.mqtt and reg.endpoints_of(dev) != before:
            # The device is somewhere new (or reported for the first time):
            # its peers need a configuration that names the new endpoints.
            reg.save()
            threading.Thread(target=reg.notify, args=(dev["band"],), daemon=True).start()
        conf = reg.conf_for(dev)
        etag = conf_etag(conf)
        if self.headers.get("If-None-Match") == etag:
            self.reply(304, b"", etag)
            return
        self.reply(200, self.padded("/api/band/conf", {"status": 200, "conf": conf}), etag)

    # -- administration

    def admin(self, cmd, raw):
        reg = self.server.reg
        tok = self.headers.get("X-Admin-Token", "")
        if not hmac.compare_digest(tok.encode(), self.server.admin_token.encode()):
            self.reply(403, {"ok": False, "error": "admin token required"})
            return
        try:
            a = json.loads(raw) if raw else {}
            if not isinstance(a, dict):
                raise ValueError("arguments must be a JSON object")
            with reg.lock:
                out = self.admin_cmd(reg, cmd, a)
            self.reply(200, dict({"ok": True}, **out))
        except (ValueError, KeyError, TypeError) as e:
            self.reply(400, {"ok": False, "error": "%s: %s" % (type(e).__name__, e)})

    @staticmethod
    def public_device(d):
        return {k: d[k] for k in ("id", "band", "name", "wireguard_pubkey", "private_ip",
                                  "report", "override")}

    def admin_cmd(self, reg, cmd, a):
        band_uuid = a.get("band") or reg.default_band()
        changed = None
        out = {}
        if cmd == "state":
            out = {"bands": reg.bands, "relay": reg.relay, "tokens": len(reg.tokens),
                   "devices": [self.public_device(d) for d in reg.devices.values()]}
        elif cmd == "etags":
            # The tag of the configuration each reporting device would get now.
            out = {"etags": {d["private_ip"]: conf_etag(reg.conf_for(d))
                             for d in reg.band_devices(band_uuid) if d["report"]}}
        elif cmd == "requests":
            out = {"requests": list(reg.requests)}
            if a.get("clear"):
                reg.requests.clear()
        elif cmd == "add-band":
            b = reg.add_band(a.get("uuid") or str(uuidlib.uuid4()), a["name"], a["network"],
                             a.get("mtu", 1420))
            out = {"band": b}
        elif cmd == "add-token":
            if band_uuid not in reg.bands:
                raise ValueError("no such band")
            t = a.get("token") or secrets.token_urlsafe(16)
            reg.tokens[t] = band_uuid
            out = {"token": t}
        elif cmd == "add-device":
            d = reg.add_device(band_uuid, a["name"], a["wireguard_pubkey"], a.get("private_ip"))
            if "endpoints" in a:
                d["override"] = self.check_endpoints(a["endpoints"])
            out = {"device": self.public_device(d), "jwt": d["jwt"]}
            changed = band_uuid
        elif cmd == "add-synthetic":
            made = reg.add_synthetic(band_uuid, a["count"], a.get("prefix", "silent"),
                                     a.get("endpoint_net", "198.18.0.0/15"),
                                     a.get("port", 51820))
            out = {"count": len(made), "first": made[0]["private_ip"],
                   "last": made[-1]["private_ip"]}
            changed = band_uuid
        elif cmd == "remove-device":
            d = reg.find_device(a["device"], a.get("band"))
            if d is None:
                raise ValueError("no such device")
            del reg.devices[d["id"]]
            changed = d["band"]
        elif cmd == "move-device":
            d = reg.find_device(a["device"], a.get("band"))
            if d is None:
                raise ValueError("no such device")
            if "private_ip" in a:
                if not dotted_ok(a["private_ip"]):
                    raise ValueError("private_ip must be dotted IPv4")
                d["private_ip"] = a["private_ip"]
            if "endpoints" in a:
                d["override"] = (None if a["endpoints"] is None
                                 else self.check_endpoints(a["endpoints"]))
            if "name" in a:
                if not isinstance(a["name"], str) or not a["name"]:
                    raise ValueError("name must be a non-empty text")
                d["name"] = a["name"]
            out = {"device": self.public_device(d)}
            changed = d["band"]
        elif cmd == "set-relay":
            reg.set_relay(a.get("relay"))
            changed = band_uuid
        elif cmd == "inject":
            inj = {"path": a["path"], "http_status": int(a.get("http_status", 200)),
                   "body": a.get("body", ""), "etag": a.get("etag"),
                   "count": int(a.get("count", 1))}
            reg.injections.append(inj)
        elif cmd == "pad":
            reg.pads[a["path"]] = int(a["length"])
        elif cmd == "notify":
            out = {"notify": reg.notify(band_uuid)}
        else:
            raise ValueError("unknown command " + cmd)
        if changed:
            reg.save()
            if a.get("notify", True) and reg.mqtt:
                out["notify"] = reg.notify(changed)
        return out

    @staticmethod
    def check_endpoints(eps):
        if not isinstance(eps, list):
            raise ValueError("endpoints must be a list")
        res = []
        for e in eps:
            if isinstance(e, str):  # "ip:port[/type]"
                addr, _, rest = e.partition(":")
                port, _, kind = rest.partition("/")
                e = {"address": addr, "port": int(port), "type": kind or "local"}
            if (not isinstance(e, dict) or not dotted_ok(e.get("address"))
                    or not isinstance(e.get("port"), int) or not isinstance(e.get("type"), str)
                    or not e["type"]):
                raise ValueError("an endpoint needs address, port and type")
            res.append({"address": e["address"], "port": e["port"], "type": e["type"]})
        return res


def conf_etag(conf):
    return '"%s"' % hashlib.sha256(json.dumps(conf, sort_keys=True).encode()).hexdigest()[:20]


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, ctx, reg, admin_token, verbose):
        super().__init__(addr, Handler)
        self.ctx = ctx
        self.reg = reg
        self.admin_token = admin_token
        self.verbose = verbose

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs in the handler's thread, so one slow client
        # cannot hold up the others.
        sock.settimeout(30)
        return self.ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def serve(args):
    d = args.dir
    os.makedirs(d, exist_ok=True)
    if not os.path.exists(os.path.join(d, "server.pem")):
        mkcert(d, args.host)
    token_path = os.path.join(d, "admin_token")
    if os.path.exists(token_path):
        with open(token_path) as f:
            admin_token = f.read().strip()
    else:
        admin_token = secrets.token_urlsafe(24)
        write_atomic(token_path, admin_token + "\n")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    reg = Registry(args)
    srv = Server((args.listen, args.port), ctx, reg, admin_token, args.verbose)
    port = srv.server_address[1]
    info = {"port": port, "listen": args.listen, "band": reg.default_band(), "pid": os.getpid()}
    # The port file appears only once the socket listens: it is the readiness mark.
    write_atomic(os.path.join(d, "port"), "%d\n" % port, 0o644)
    write_atomic(os.path.join(d, "info.json"), json.dumps(info, indent=2), 0o644)
    sys.stdout.write(json.dumps(info) + "\n")
    sys.stdout.flush()
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


# ---------------------------------------------------------------- ctl

def ctl(args):
    d = args.dir
    with open(os.path.join(d, "port")) as f:
        port = int(f.read().strip())
    with open(os.path.join(d, "admin_token")) as f:
        token = f.read().strip()
    a = {}
    for kv in args.args:
        k, sep, v = kv.partition("=")
        if not sep:
            raise SystemExit("ctl: arguments are NAME=VALUE (VALUE may be JSON): " + kv)
        try:
            a[k] = json.loads(v)
        except ValueError:
            a[k] = v
    ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.pem"))
    req = urllib.request.Request("https://%s:%d/admin/%s" % (args.host, port, args.command),
                                 data=json.dumps(a).encode(), method="POST",
                                 headers={"X-Admin-Token": token,
                                          "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=15) as r:
            out = r.read().decode()
    except urllib.error.HTTPError as e:
        sys.stdout.write(e.read().decode() + "\n")
        return 1
    sys.stdout.write(out + "\n")
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(description="korvane control service (tests and demo band)")
    sub = p.add_subparsers(dest="cmd", required=True)

    m = sub.add_parser("mkcert", help="make DIR/ca.pem, DIR/server.pem and their keys")
    m.add_argument("--dir", required=True)
    m.add_argument("--host", action="append", default=[],
                   help="extra server name or address for the certificate")

    s = sub.add_parser("serve", help="run the service")
    s.add_argument("--dir", required=True,
                   help="state directory: certificates, admin_token, port, info.json")
    s.add_argument("--listen", default="127.0.0.1", help="address to listen on")
    s.add_argument("--port", type=int, default=0, help="TCP port (0: the system chooses)")
    s.add_argument("--host", action="append", default=[],
                   help="extra certificate name when the certificate is made here")
    s.add_argument("--band-uuid", help="UUID of the default band (random when not given)")
    s.add_argument("--band-name", default="testband")
    s.add_argument("--network", default="10.77.0.0/24", help="band network")
    s.add_argument("--mtu", type=int, default=1420)
    s.add_argument("--token", action="append", help="an enrollment token for the default band")
    s.add_argument("--relay", help="relay endpoint IPv4:port given to every peer as type proxy")
    s.add_argument("--mqtt-host", help="broker for {\"event\": \"conf\"} announcements")
    s.add_argument("--mqtt-port", type=int, default=1883)
    s.add_argument("--mqtt-user", default="")
    s.add_argument("--mqtt-password", default="")
    s.add_argument("--state", help="JSON file that keeps the registry across restarts")
    s.add_argument("--verbose", action="store_true")

    c = sub.add_parser("ctl", help="administer a running service")
    c.add_argument("--dir", required=True)
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("command", help="state, etags, requests, add-band, add-token, add-device, "
                                   "add-synthetic, remove-device, move-device, set-relay, "
                                   "inject, pad, notify")
    c.add_argument("args", nargs="*", help="NAME=VALUE, VALUE parsed as JSON when it is JSON")

    args = p.parse_args(argv)
    if args.cmd == "mkcert":
        mkcert(args.dir, args.host)
        return 0
    if args.cmd == "serve":
        return serve(args)
    return ctl(args)


if __name__ == "__main__":
    sys.exit(main())
