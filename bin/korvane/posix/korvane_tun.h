// posix/korvane_tun.h: what the tests of the Linux adapter reach beyond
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
// large_reads counts the large TCP packets the adapter has cut so far.
uint64_t large_reads(void);

}  // namespace kor::tun_test
