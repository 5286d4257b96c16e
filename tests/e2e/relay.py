#!/usr/bin/env python3
"""A band relay: forwards datagrams between devices that cannot reach each other.

Every datagram a device sends to the relay starts with a 32-byte header:

  byte 0        low four bits: version, 1; high four bits: 0
  bytes 1-3     0
  bytes 4-19    the band UUID (16 bytes)
  bytes 20-23   the sender's private (band) IPv4 address
  bytes 24-27   the receiver's private IPv4 address
  bytes 28-31   0

followed by the WireGuard message. The relay learns where each device really
is from the source address and port of the datagrams whose header names that
device's private address as the source, and forwards each datagram, unchanged,
from its own port (82) to wherever the destination private address was last
seen in the same band. Datagrams of 32 bytes or less, of another version, or
for a destination it has not seen yet are dropped.

  relay.py --listen 10.201.0.1 [--port 82] [--stats FILE] [--delay-ms N]

It prints "ready" once its socket is bound. With --stats it keeps FILE (JSON)
up to date, at most ten times a second, and at once on SIGUSR1: counters, the
learned addresses, the datagrams forwarded per (source, destination) pair, and
"dumps", the number of writes asked for by SIGUSR1. With --delay-ms each
datagram leaves N ms after it arrived (a long path).
"""

import argparse
import collections
import ipaddress
import json
import os
import select
import signal
import socket
import sys
import time
import uuid

HEADER = 32


def parse_header(data):
    """(band uuid text, source ip text, destination ip text), or None."""
    if len(data) <= HEADER or data[0] & 0x0F != 1:
        return None
    # The UUID travels in its in-memory field layout (host byte order on the
    # devices, little-endian here); only equality matters to the relay.
    band = str(uuid.UUID(bytes=bytes(data[4:20])))
    src = str(ipaddress.IPv4Address(bytes(data[20:24])))
    dst = str(ipaddress.IPv4Address(bytes(data[24:28])))
    return band, src, dst


class Relay:
    def __init__(self, sock, stats_path=None, delay=0.0):
        self.sock = sock
        self.delay = delay
        self.later = collections.deque()  # (when, data, to): delayed datagrams, in order
        self.stats_path = stats_path
        self.where = {}      # (band, private ip) -> (address, port)
        self.pairs = {}      # "src>dst" -> datagrams forwarded
        self.counts = {"received": 0, "forwarded": 0, "dropped_header": 0,
                       "dropped_unknown": 0}
        self.dirty = False
        self.written = 0.0
        self.dumps = 0

    def handle(self, data, source):
        self.counts["received"] += 1
        h = parse_header(data)
        if h is None:
            self.counts["dropped_header"] += 1
            return
        band, src, dst = h
        if self.where.get((band, src)) != source:
            self.where[(band, src)] = source
            print("learned %s at %s:%d" % (src, source[0], source[1]), flush=True)
        to = self.where.get((band, dst))
        if to is None or dst == src:
            self.counts["dropped_unknown"] += 1
        elif self.delay > 0:
            self.later.append((time.monotonic() + self.delay, data, to, "%s>%s" % (src, dst)))
        else:
            self.send(data, to, "%s>%s" % (src, dst))
        self.dirty = True

    def send(self, data, to, pair):
        try:
            self.sock.sendto(data, to)
            self.counts["forwarded"] += 1
            self.pairs[pair] = self.pairs.get(pair, 0) + 1
        except OSError:
            self.counts["dropped_unknown"] += 1

    def send_due(self):
        """Sends the delayed datagrams whose time has come; seconds to the next one."""
        now = time.monotonic()
        while self.later and self.later[0][0] <= now:
            _, data, to, pair = self.later.popleft()
            self.send(data, to, pair)
            self.dirty = True
        return min(0.1, self.later[0][0] - now) if self.later else 0.1

    def write_stats(self, force=False):
        now = time.monotonic()
        if not self.stats_path or not self.dirty or (not force and now - self.written < 0.1):
            return
        st = dict(self.counts, pairs=self.pairs, dumps=self.dumps,
                  devices={"%s" % ip: "%s:%d" % a for (_, ip), a in self.where.items()})
        tmp = self.stats_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(st, f)
        os.replace(tmp, self.stats_path)
        self.dirty = False
        self.written = now


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", default="0.0.0.0")
    p.add_argument("--port", type=int, default=82)
    p.add_argument("--stats")
    p.add_argument("--delay-ms", type=int, default=0)
    a = p.parse_args(argv)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((a.listen, a.port))
    relay = Relay(sock, a.stats, a.delay_ms / 1000.0)
    relay.dirty = True
    relay.write_stats(force=True)
    stop, dump = [], []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGUSR1, lambda *_: dump.append(1))
    print("ready", flush=True)
    while not stop:
        try:
            r, _, _ = select.select([sock], [], [], relay.send_due())
        except InterruptedError:
            continue
        # Drain what is queued before the next stats write.
        for _ in range(256 if r else 0):
            try:
                data, source = sock.recvfrom(4096, socket.MSG_DONTWAIT)
            except (BlockingIOError, InterruptedError):
                break
            relay.handle(data, source)
        relay.send_due()
        if dump:
            dump.clear()
            relay.dumps += 1
            relay.dirty = True
            relay.write_stats(force=True)
        relay.write_stats()
    relay.write_stats(force=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
