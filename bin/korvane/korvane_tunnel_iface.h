// korvane_tunnel_iface.h: the tunnel adapter as the main loop and the
// WireGuard device see it.
//
// One adapter per process. korvane_tunnel_iface_init brings it up with the
// band address, mask and MTU and returns the descriptor the main loop waits
// on (the "bridge"); packets from the system are read from it one at a time
// with korvane_tunnel_iface_read, and decrypted packets go back with
// korvane_tunnel_iface_write. On Linux the bridge is the TUN device's own
// descriptor; on Windows it is the loopback socket that the adapter's reader
// thread feeds from the Wintun ring.
//
// init, read and close run on the main loop thread; write runs there too
// (the WireGuard device calls it). Nothing is locked.
#pragma once

#include <cstddef>

#include "odr_sock.h"

// korvane_tunnel_iface_init creates the adapter, gives it `private_ip` with
// `private_mask` (dotted quads) and `mtu`, brings it up and returns the
// bridge descriptor (>= 0), or -1 after an error on the band log.
odr_socket_t korvane_tunnel_iface_init(const char *private_ip, const char *private_mask, int mtu);
// korvane_tunnel_iface_read reads one packet from the bridge into `buf` (at
// most `len` bytes): its length (> 0), 0 when nothing was there, or -1 after
// a warning. A failed read leaves nothing a caller may use in `buf`.
long korvane_tunnel_iface_read(odr_socket_t bridge, void *buf, size_t len);
// korvane_tunnel_iface_write hands one packet to the adapter. The caller
// keeps its buffer. A packet the adapter cannot take (full ring, closed
// adapter) is dropped.
void korvane_tunnel_iface_write(const void *pkt, size_t len);
// korvane_tunnel_iface_close takes the adapter down and closes the bridge;
// a second call does nothing.
void korvane_tunnel_iface_close(void);
