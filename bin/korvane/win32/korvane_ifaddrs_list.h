// korvane_ifaddrs_list.h: this host's IPv4 unicast addresses from the IP
// Helper adapter list, for the configuration fetch's address list. Kept
// apart from the JSON so that it can be tested on its own.
#pragma once

#include <cstdint>
#include <vector>

// cnf_win32_ipv4_addrs fills `out` with every IPv4 unicast address (network
// order) of every adapter, in the system's order, whatever the adapter's
// state. It returns 0, or -1 (with `out` empty) when the list cannot be read.
int cnf_win32_ipv4_addrs(std::vector<uint32_t> *out);
