// posix/korvane_netwatch_netlink.h: the parser of the netlink watch, for its
// fuzz target. Task thread only, as the watch is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kor::knw_netlink {
// parse takes in one datagram of notifications (`len` bytes at `buf`, which
// is aligned for a netlink header) against the state the watch keeps, and
// returns the KNW_ bits it told. Nothing it is given can make it read past
// `len`.
unsigned parse(const uint8_t *buf, size_t len);
}  // namespace kor::knw_netlink
