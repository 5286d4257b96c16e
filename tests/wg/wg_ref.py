#!/usr/bin/env python3
"""A second, minimal implementation of the WireGuard handshake and transport.

Written on its own from the published protocol, on hashlib's BLAKE2s and the
X25519 / ChaCha20-Poly1305 of python3-cryptography, so that the tests can
check the engine's bytes against something other than itself.

One operation per run: a JSON object on standard input names it ("op") and
gives its arguments as hex strings; the result is one JSON object on
standard output. A refusal is {"error": "..."} with exit status 0.
"""

import hashlib
import hmac
import json
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

CONSTRUCTION = b"Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"
IDENTIFIER = b"WireGuard v1 zx2c4 Jason@zx2c4.com"
LABEL_MAC1 = b"mac1----"
LABEL_COOKIE = b"cookie--"


class Refused(Exception):
    pass


def HASH(*parts):
    h = hashlib.blake2s(digest_size=32)
    for p in parts:
        h.update(p)
    return h.digest()


def MAC(key, data):
    return hashlib.blake2s(data, digest_size=16, key=key).digest()


def HMAC(key, data):
    return hmac.new(key, data, hashlib.blake2s).digest()


def KDF(n, ck, data):
    t0 = HMAC(ck, data)
    out, prev = [], b""
    for i in range(1, n + 1):
        prev = HMAC(t0, prev + bytes([i]))
        out.append(prev)
    return out


def aead_nonce(counter):
    return b"\x00" * 4 + struct.pack("<Q", counter)


def AEAD(key, counter, plain, ad):
    return ChaCha20Poly1305(key).encrypt(aead_nonce(counter), plain, ad)


def AEAD_open(key, counter, sealed, ad):
    try:
        return ChaCha20Poly1305(key).decrypt(aead_nonce(counter), sealed, ad)
    except InvalidTag:
        raise Refused("tag")


def hchacha20(key, nonce16):
    def rotl(v, c):
        return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))

    def qr(s, a, b, c, d):
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 16)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 12)
        s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = rotl(s[d] ^ s[a], 8)
        s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = rotl(s[b] ^ s[c], 7)

    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        qr(s, 0, 4, 8, 12); qr(s, 1, 5, 9, 13); qr(s, 2, 6, 10, 14); qr(s, 3, 7, 11, 15)
        qr(s, 0, 5, 10, 15); qr(s, 1, 6, 11, 12); qr(s, 2, 7, 8, 13); qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def XAEAD(key, nonce24, plain, ad):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\x00" * 4 + nonce24[16:], plain, ad)


def DH(priv, pub):
    try:
        return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pub))
    except ValueError:
        raise Refused("zero dh")


def public_of(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def initial():
    ck = HASH(CONSTRUCTION)
    return ck, HASH(ck, IDENTIFIER)


def add_macs(msg, receiver_pub, cookie):
    msg = msg + MAC(HASH(LABEL_MAC1, receiver_pub), msg)
    mac2 = MAC(cookie, msg) if cookie else b"\x00" * 16
    return msg + mac2


def check_macs(msg, own_pub, cookie):
    n = len(msg) - 32
    if MAC(HASH(LABEL_MAC1, own_pub), msg[:n]) != msg[n:n + 16]:
        raise Refused("mac1")
    want = MAC(cookie, msg[:n + 16]) if cookie else b"\x00" * 16
    if msg[n + 16:] != want:
        raise Refused("mac2")


def op_initiate(a):
    """Initiator: the initiation message and the state to finish with."""
    s_priv, r_pub, e_priv = a["priv"], a["peer_pub"], a["eph"]
    ck, h = initial()
    h = HASH(h, r_pub)
    e_pub = public_of(e_priv)
    (ck,) = KDF(1, ck, e_pub)
    h = HASH(h, e_pub)
    ck, k = KDF(2, ck, DH(e_priv, r_pub))
    enc_static = AEAD(k, 0, public_of(s_priv), h)
    h = HASH(h, enc_static)
    ck, k = KDF(2, ck, DH(s_priv, r_pub))
    enc_ts = AEAD(k, 0, a["timestamp"], h)
    h = HASH(h, enc_ts)
    msg = struct.pack("<B3xI", 1, a["sender"]) + e_pub + enc_static + enc_ts
    return {"msg": add_macs(msg, r_pub, a.get("cookie")), "ck": ck, "h": h}


def op_finish(a):
    """Initiator: consume the response; the transport keys."""
    msg, s_priv, e_priv, r_pub = a["msg"], a["priv"], a["eph"], a["peer_pub"]
    if len(msg) != 92 or msg[0:4] != b"\x02\x00\x00\x00":
        raise Refused("format")
    check_macs(msg, public_of(s_priv), None)
    sender, receiver = struct.unpack_from("<II", msg, 4)
    if receiver != a["sender"]:
        raise Refused("receiver")
    e_r = msg[12:44]
    ck, h = a["ck"], a["h"]
    (ck,) = KDF(1, ck, e_r)
    h = HASH(h, e_r)
    (ck,) = KDF(1, ck, DH(e_priv, e_r))
    (ck,) = KDF(1, ck, DH(s_priv, e_r))
    ck, tau, k = KDF(3, ck, a.get("psk", b"\x00" * 32))
    h = HASH(h, tau)
    AEAD_open(k, 0, msg[44:60], h)
    send, recv = KDF(2, ck, b"")
    return {"send": send, "recv": recv, "remote_index": sender}


def op_respond(a):
    """Responder: consume an initiation, build the response; the keys."""
    msg, s_priv, i_pub, e_priv = a["msg"], a["priv"], a["peer_pub"], a["eph"]
    if len(msg) != 148 or msg[0:4] != b"\x01\x00\x00\x00":
        raise Refused("format")
    s_pub = public_of(s_priv)
    check_macs(msg, s_pub, a.get("cookie"))
    (i_sender,) = struct.unpack_from("<I", msg, 4)
    e_i = msg[8:40]
    ck, h = initial()
    h = HASH(h, s_pub)
    (ck,) = KDF(1, ck, e_i)
    h = HASH(h, e_i)
    ck, k = KDF(2, ck, DH(s_priv, e_i))
    static = AEAD_open(k, 0, msg[40:88], h)
    h = HASH(h, msg[40:88])
    if static != i_pub:
        raise Refused("unknown static")
    ck, k = KDF(2, ck, DH(s_priv, i_pub))
    ts = AEAD_open(k, 0, msg[88:116], h)
    h = HASH(h, msg[88:116])
    if "greatest" in a and ts <= a["greatest"]:
        raise Refused("timestamp")

    e_pub = public_of(e_priv)
    (ck,) = KDF(1, ck, e_pub)
    h = HASH(h, e_pub)
    (ck,) = KDF(1, ck, DH(e_priv, e_i))
    (ck,) = KDF(1, ck, DH(e_priv, i_pub))
    ck, tau, k = KDF(3, ck, a.get("psk", b"\x00" * 32))
    h = HASH(h, tau)
    empty = AEAD(k, 0, b"", h)
    resp = struct.pack("<B3xII", 2, a["sender"], i_sender) + e_pub + empty
    recv, send = KDF(2, ck, b"")
    return {"msg": add_macs(resp, i_pub, None), "send": send, "recv": recv,
            "timestamp": ts, "remote_index": i_sender}


def op_cookie_reply(a):
    """A cookie reply from the owner of `priv` to an initiation with `mac1`."""
    key = HASH(LABEL_COOKIE, public_of(a["priv"]))
    sealed = XAEAD(key, a["nonce"], a["cookie"], a["mac1"])
    return {"msg": struct.pack("<B3xI", 3, a["receiver"]) + a["nonce"] + sealed}


def op_seal(a):
    padded = a["payload"] + b"\x00" * (-len(a["payload"]) % 16)
    body = AEAD(a["key"], a["counter"], padded, b"")
    return {"msg": struct.pack("<B3xIQ", 4, a["receiver"], a["counter"]) + body}


def op_open(a):
    msg = a["msg"]
    if len(msg) < 32 or msg[0:4] != b"\x04\x00\x00\x00":
        raise Refused("format")
    receiver, counter = struct.unpack_from("<IQ", msg, 4)
    return {"payload": AEAD_open(a["key"], counter, msg[16:], b""), "receiver": receiver,
            "counter": counter}


OPS = {"initiate": op_initiate, "finish": op_finish, "respond": op_respond,
       "cookie_reply": op_cookie_reply, "seal": op_seal, "open": op_open}
INTS = {"sender", "receiver", "counter"}


def main():
    req = json.load(sys.stdin)
    args = {k: (v if k in INTS or k == "op" else bytes.fromhex(v)) for k, v in req.items()}
    try:
        out = OPS[req["op"]](args)
    except Refused as e:
        out = {"error": str(e)}
    print(json.dumps({k: (v.hex() if isinstance(v, bytes) else v) for k, v in out.items()}))


if __name__ == "__main__":
    main()
