// posix/korvane_tun_int.h: what the Linux adapter's files share: the TUN
// device (korvane_tun.cc), the UDP socket (korvane_udp.cc) and the output
// thread (korvane_out.cc). Main loop thread only, but tun_send_run, which
// the output thread calls too.
#pragma once

#include <netinet/in.h>
#include <string.h>
#include <sys/uio.h>

#include <cstddef>

#include "odr_sock.h"

inline const char *tun_strerror(int err, char *buf, size_t len) {
  return strerror_r(err, buf, len);
}

// tun_udp_flush sends the held datagrams, or adds them to the output
// thread's job.
void tun_udp_flush(void);
// tun_udp_close flushes and forgets the socket's receive state.
void tun_udp_close(void);
// tun_udp_rx_pending tells whether datagrams of the last receive on `udp`
// are still to be handed out.
bool tun_udp_rx_pending(odr_socket_t udp);
// tun_send_run sends `count` datagrams to `to`, all `seg` bytes long but the
// last, segmented where the destination takes it. A datagram the socket
// does not take is lost (and counted), as a plain send's would be. Runs on
// whichever thread carries the output.
void tun_send_run(int fd, const struct sockaddr_in &to, const struct iovec *iov, int count,
                  size_t seg);

// tun_write_packet writes one packet in `n` pieces, the first starting with
// the virtio-net header, to the TUN device `fd`; on whichever thread carries
// the output. A packet the device does not take is lost, alone; but joined
// UDP datagrams that it refuses are written again one by one (from the
// caller's buffers, which hold each datagram whole), and no more are joined.
void tun_write_packet(int fd, const struct iovec *iov, int n);

// The output thread (korvane_out.cc). tun_out_on tells whether one runs;
// tun_out_busy whether output is being handed to it or still in flight
// (then whatever is to leave after it must be handed over too, to keep the
// order).
bool tun_out_on(void);
bool tun_out_busy(void);
// Plain calls copy what they hand over; larger than this, they wait for the
// thread instead (tun_out_drain) and go themselves.
inline constexpr size_t TUN_OUT_COPY_MAX = 4096;
// tun_out_write adds the packet in `n` pieces for the TUN device `fd`, and
// tun_out_send a run of `n` datagrams to `to` (each `seg` bytes but the
// last), to the job being made. The first `copy_n` pieces are copied; the
// others must stay in place until the next flush (kept).
void tun_out_write(int fd, const struct iovec *iov, int n, int copy_n);
void tun_out_send(int fd, const struct sockaddr_in &to, const struct iovec *iov, int n, size_t seg,
                  int copy_n);
// tun_out_hand_now hands the job being made to the thread.
void tun_out_hand_now(void);
// tun_out_drain hands over and waits until the thread has carried it all.
void tun_out_drain(void);
// tun_out_flush hands over (or carries a small job itself while nothing is
// in flight) and returns once nothing in flight lies in a caller's buffer.
void tun_out_flush(void);
// tun_out_flush_release is korvane_tunnel_iface_flush_release for what the
// device and the socket handed in.
void tun_out_flush_release(void *const *bufs, int n, void (*release)(void *buf));
// tun_out_reclaim releases the buffers of jobs the thread is done with.
void tun_out_reclaim(void);
// tun_out_start starts the thread: 0, or -1 when it cannot. tun_out_stop
// carries what is left, ends the thread and releases every buffer.
int tun_out_start(void);
void tun_out_stop(void);
