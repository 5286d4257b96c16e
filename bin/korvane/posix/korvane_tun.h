// posix/korvane_tun.h: what the tests of the Linux adapter (the TUN device,
// korvane_tun.cc, and the UDP socket, korvane_udp.cc) reach beyond
// korvane_tunnel_iface.h.
#pragma once

#include <cstdint>

namespace kor::tun_test {

// set_device_path makes the next korvane_tunnel_iface_init open `path`
// instead of "/dev/net/tun"; null restores it. Tests only, before init.
void set_device_path(const char *path);
// set_offload asks the next korvane_tunnel_iface_init for the checksum and
// segmentation offloads (the default) or not.
void set_offload(bool on);
// set_refuse_udp_joins makes the device refuse joined UDP datagrams (EINVAL)
// as a system without UDP segmentation does, or take them again.
void set_refuse_udp_joins(bool on);
// large_reads counts the large TCP packets the adapter has cut so far.
uint64_t large_reads(void);
// segmented_sends counts the segmented UDP sends (UDP_SEGMENT) that the
// socket took so far.
uint64_t segmented_sends(void);
// set_clock makes the adapter's millisecond clock (when a destination that
// refused a segmented send is tried again) read `now_ms`; null restores the
// monotonic clock.
void set_clock(uint64_t (*now_ms)(void));
// set_coalescing makes the next korvane_tunnel_iface_tune_udp ask for
// coalesced receives (UDP_GRO; the default) or not.
void set_coalescing(bool on);
// coalesced_copies counts the datagrams of coalesced receives that were
// taken apart by copying, not received in place.
uint64_t coalesced_copies(void);
// attach makes `fd` the device without creating one: reads and writes then
// go to it as to the TUN device, virtio-net header and all, with the
// offloads taken (joined writes, cut reads) or not. For the fuzz target,
// which gives one end of a socket pair of datagrams. detach forgets `fd`
// (without closing it) and anything held or pending.
void attach(int fd, bool offload);
void detach(void);

}  // namespace kor::tun_test
