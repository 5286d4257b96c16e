// korvane_ifaddrs_list.h: this host's IPv4 addresses, for the configuration
// fetch's address list (which korvane_confmgr.cc builds from them). Kept
// apart from the JSON so that each system's list can be tested on its own:
// posix/korvane_ifaddrs_list.cc reads getifaddrs, win32/korvane_ifaddrs_list.cc
// the IP Helper adapter list.
#pragma once

#include <cstdint>
#include <vector>

// cnf_local_ipv4_addrs fills `out` with the IPv4 addresses (network order)
// of the interfaces, in the system's order: on Linux of every interface,
// whatever its state; on Windows only of adapters that are up, leaving out
// loopback, tunnels and korvane's own adapter.
// It returns 0, or -1 (with `out` empty) when the list cannot be read.
int cnf_local_ipv4_addrs(std::vector<uint32_t> *out);
