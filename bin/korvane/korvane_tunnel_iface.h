// korvane_tunnel_iface.h: the tunnel adapter as the main loop and the
// WireGuard device see it.
//
// One adapter per process. korvane_tunnel_iface_init brings it up with the
// band address, mask and MTU and returns the descriptor the main loop waits
// on (the "bridge"); packets from the system are read from it one at a time
// with korvane_tunnel_iface_read, and decrypted packets go back with
// korvane_tunnel_iface_write. On Linux the bridge is the TUN device's own
// descriptor; on Windows it is the Wintun session's read-wait event, and the
// reads take the packets from the ring itself. The bridge never blocks a
// read: the loop drains it until korvane_tunnel_iface_read reports that
// nothing is waiting.
// The platform's side of the loop's UDP socket lives here too: the wait on
// both descriptors, the socket's buffer sizes, and the sends, which may be
// batched per pass like the writes.
//
// Everything here is called on the main loop thread (write and send are
// called by the WireGuard device inside the loop). Where the platform has it
// (Linux), the UDP sends and the adapter writes may leave from an output
// thread of the adapter's own (korvane_tunnel_iface_set_threads); it is
// handed what to send by value and touches nothing of the caller's but the
// bytes of kept packets and datagrams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "odr_sock.h"

// korvane_tunnel_iface_init creates the adapter, gives it `private_ip` with
// `private_mask` (dotted quads; the prefix length is the count of one bits)
// and `mtu`, brings it up and returns the bridge descriptor (>= 0), or -1
// after an error on the band log. A failed init leaves no adapter behind.
odr_socket_t korvane_tunnel_iface_init(const char *private_ip, const char *private_mask, int mtu);
// korvane_tunnel_iface_check checks, before any network step of a tunnel
// start, what the adapter will need and can be checked without making it
// (on Windows: administrator rights and wintun.dll; on Linux nothing, the
// device's own errors say it): 0, or -1 after an error on the band log that
// says what to do.
int korvane_tunnel_iface_check(void);
// korvane_tunnel_iface_dropped returns the count of packets the adapter
// has dropped since its start (too large for the loop's buffer, a full
// ring); always 0 where the adapter drops none.
uint64_t korvane_tunnel_iface_dropped(void);
// korvane_tunnel_iface_read reads one packet from the bridge into `buf` (at
// most `len` bytes): its length (> 0), 0 when nothing was waiting, -1 after
// a warning (only the first failure of a run of failures is logged, so a
// broken adapter cannot flood the log), or KORVANE_TUNNEL_READ_GONE when the
// adapter no longer exists (removed by someone else; every later read would
// fail too). A failed read leaves nothing a caller may use in `buf`.
inline constexpr long KORVANE_TUNNEL_READ_GONE = -2;
long korvane_tunnel_iface_read(odr_socket_t bridge, void *buf, size_t len);
// Packets and datagrams come in two kinds. The plain calls hand theirs over
// at once (after what is held, so the order is kept); the caller may reuse
// or free its buffer on return. The _kept calls promise that the buffer
// stays alive and unchanged until the next korvane_tunnel_iface_flush or
// korvane_tunnel_iface_close: the adapter may hold a pointer into it and
// hand it over later, together with the others of the pass.
//
// korvane_tunnel_iface_write hands one packet to the adapter. A packet the
// adapter cannot take (full ring, closed adapter) is dropped.
void korvane_tunnel_iface_write(const void *pkt, size_t len);
void korvane_tunnel_iface_write_kept(const void *pkt, size_t len);
// korvane_tunnel_iface_send sends one datagram on the tunnel's UDP socket to
// `to`: the byte count (a held datagram counts as sent), or -1 with the
// socket error. Consecutive kept datagrams of one pass to one endpoint may
// be held and sent together; the order of all datagrams is kept.
long korvane_tunnel_iface_send(odr_socket_t udp, const void *msg, size_t len,
                               const struct sockaddr_in *to);
long korvane_tunnel_iface_send_kept(odr_socket_t udp, const void *msg, size_t len,
                                    const struct sockaddr_in *to);
// korvane_tunnel_iface_flush hands over what the _kept calls may still hold.
// Writes in one pass of the loop may be held and handed to the system
// together (consecutive segments of one TCP stream joined, as a network card
// would), and datagrams likewise; the loop flushes after each pass and after
// its callouts, so nothing waits longer than that. On return nothing handed
// over lies in the caller's buffers any more (with an output thread, the
// flush waits for it), so they may be freed. An adapter that holds nothing
// does nothing here.
void korvane_tunnel_iface_flush(void);
// korvane_tunnel_iface_flush_release is the flush at the end of a pass: it
// hands over what is held and then gives each of `bufs[0..n)` (the buffers
// the pass kept datagrams and packets in) to `release`, on this thread, once
// nothing handed over points into it: at once, or, while the output thread
// still sends from them, from a later call here (this one, flush, wait,
// close). Unlike the plain flush it does not wait for the output thread
// (but for a free job, when all of its ring is in flight).
void korvane_tunnel_iface_flush_release(void *const *bufs, int n, void (*release)(void *buf));
// korvane_tunnel_iface_set_threads sets how many threads carry the data
// plane: 1, the main loop alone, or 2, the main loop and an output thread of
// the adapter's own that makes the UDP sends and the adapter writes (the
// main loop then hands it each pass's, in order); 0 lets the adapter choose
// (on Linux 2 where the process may run on at least 4 CPUs, else 1). It
// returns the count in force: 1 where the platform has no output thread or
// one cannot be started (a warning says so). Called before the loop starts;
// 1 ends a running output thread, and so does korvane_tunnel_iface_close.
int korvane_tunnel_iface_set_threads(int n);
// korvane_tunnel_iface_send_lost returns the count of datagrams that held or
// handed-over sends lost because the socket did not take them (those
// counted as sent when they were handed in).
uint64_t korvane_tunnel_iface_send_lost(void);
// korvane_tunnel_iface_close hands over what is held, takes the adapter down
// and closes the bridge; a second call does nothing.
void korvane_tunnel_iface_close(void);

// One datagram of korvane_tunnel_iface_recv: the caller gives `buf` and
// `cap`, the call fills in the rest.
struct korvane_udp_rx {
  void *buf;                // where the datagram goes
  size_t cap;               // bytes of room at buf
  size_t len;               // bytes received (at most cap)
  bool truncated;           // the datagram was longer than cap; the rest is lost
  struct sockaddr_in from;  // its source, when from_ipv4
  bool from_ipv4;           // the source was an IPv4 address
};
// korvane_tunnel_iface_recv receives up to `n` (>= 1) waiting datagrams from
// the UDP socket `udp`, with one system call where the platform has one
// (recvmmsg on Linux). It returns the count received (>= 1), 0 when nothing
// was waiting, or -1 with ODR_sockerrno() telling why when the first
// receive failed; an error after some datagrams is left for the next call.
// It never blocks on a non-blocking socket. Where the socket takes coalesced
// datagrams (UDP_GRO on Linux), one receive of the system may bring a run of
// datagrams and fill several records, each datagram whole in a record of its
// own, preferably where it was received; a datagram is never cut short by the
// run's layout, only by a record's cap (then truncated). What does not fit
// the `n` records is handed out by the next call, and korvane_tunnel_iface_wait
// reports the socket readable meanwhile.
long korvane_tunnel_iface_recv(odr_socket_t udp, struct korvane_udp_rx *rx, int n);
// korvane_tunnel_iface_recv_run returns how many records the caller should
// offer korvane_tunnel_iface_recv on `udp` so that one coalesced receive
// fits: 1 where the socket takes no coalesced datagrams.
int korvane_tunnel_iface_recv_run(odr_socket_t udp);

// korvane_tunnel_iface_tune_udp sizes the buffers of the UDP socket that
// carries the tunnel for its bursts (a batch of packets sealed in one pass
// leaves as one burst; a full receive buffer drops datagrams, which inner
// TCP takes for congestion) and asks for coalesced receives where the
// platform has them. Best effort: the socket works without either.
void korvane_tunnel_iface_tune_udp(odr_socket_t udp);

// What korvane_tunnel_iface_wait found readable.
enum : int {
  KORVANE_TUNNEL_WAIT_BRIDGE = 1,
  KORVANE_TUNNEL_WAIT_UDP = 2,
  KORVANE_TUNNEL_WAIT_FAILED = -1,  // the wait itself failed; ODR_sockerrno() tells why
};
// korvane_tunnel_iface_wait waits up to `timeout_ms` until the bridge or the
// UDP socket `udp` is readable. It returns the KORVANE_TUNNEL_WAIT_BRIDGE and
// KORVANE_TUNNEL_WAIT_UDP bits of those that are (an error or hang-up counts
// as readable, so the next read reports it), 0 after the time-out or when a
// signal or a stop request (korvane_stop.h) interrupted the wait, or
// KORVANE_TUNNEL_WAIT_FAILED.
int korvane_tunnel_iface_wait(odr_socket_t bridge, odr_socket_t udp, int timeout_ms);
