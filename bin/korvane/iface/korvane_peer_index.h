// korvane_peer_index.h: hash indexes beside the device's peer table, so that
// finding the peer of a datagram (by receiver index), of an outbound packet
// (by band address) or of an initiation (by public key) costs the same in a
// band of ten thousand as in a band of two.
//
// The table itself stays what it is (device->peers, device->peers_count),
// and code that walks it keeps working. The index answers with slots and
// every answer is checked against the slot before it is returned, so an
// entry that went stale (a keypair cleared, a peer wiped) only ever costs a
// miss, never a wrong peer. What keeps it complete:
//   - a table that is replaced (another pointer or count) is indexed afresh
//     on the next lookup, and wireguard_peer_index_reset forces that after
//     changes made by hand;
//   - wireguard_peer_index_slot after a slot is filled or refreshed;
//   - wireguard_peer_index_local whenever a handshake takes a local index
//     (keypairs inherit theirs from the handshake and move only within
//     their peer, so rotation needs nothing more).
// The tables are flat (no allocation per entry, a few bytes per peer). Stale
// receiver entries are swept by a rebuild once they fill half their table,
// so the index stays within a fixed number of entries per peer and a
// rebuild costs O(1) per rekey spread over time.
//
// Allowed networks of /32 are hashed; wider ones are kept in a list in slot
// order and tried in front of the hashed candidate, so the lowest slot whose
// network holds the address wins, as in a scan of the table. Bands give each
// peer its /32; only wide networks cost time in proportion to their number.
//
// Relay endpoints are kept once each, however many peers name them.
//
// A device built without wireguard_iface_init has no index (device->index
// null) and is scanned. Main loop thread only, like the table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wireguard.h"  // the records, and the three lookups the engine calls

// wireguard_peer_index_new makes an empty index (allocation failure is
// fatal); wireguard_peer_index_free frees one (null is fine).
struct wireguard_peer_index *wireguard_peer_index_new(void);
void wireguard_peer_index_free(struct wireguard_peer_index *index);

// wireguard_peer_index_reset makes the next lookup index the table afresh.
void wireguard_peer_index_reset(struct wireguard_iface *device);
// wireguard_peer_index_slot records slot `slot` as it is now: key, allowed
// networks and the local indexes of its keypairs and handshake.
void wireguard_peer_index_slot(struct wireguard_iface *device, int slot);
// wireguard_peer_index_local (declared in wireguard.h, for the engine)
// records that a peer's handshake took a local index.

// Lookups; null when nothing matches.
// wireguard_peer_index_key (declared in wireguard.h): the valid peer with
// that public key; the lowest slot of two.
// The valid peer whose valid current, next or previous keypair has that
// local index.
struct wireguard_peer *wireguard_peer_index_receiver(struct wireguard_iface *device,
                                                     uint32_t local_index);
// The valid peer whose valid handshake, started by this side, has that
// local index.
struct wireguard_peer *wireguard_peer_index_handshake(struct wireguard_iface *device,
                                                      uint32_t local_index);
// The valid peer of the lowest slot with a valid allowed network holding
// `addr` (network order).
struct wireguard_peer *wireguard_peer_index_addr(struct wireguard_iface *device, uint32_t addr);
// wireguard_peer_index_relay tells whether `addr`:`port` (network order,
// host order) is a relay endpoint of some valid peer in the table. Every
// relay endpoint a peer has is filed with its slot; one that no peer has
// any more (only a table replaced or refreshed by hand drops one) goes at
// the next rebuild.
bool wireguard_peer_index_relay(struct wireguard_iface *device, uint32_t addr, uint16_t port);
// wireguard_peer_index_in_use (declared in wireguard.h) tells whether any
// keypair or handshake holds a local index, valid or not.

// wireguard_peer_index_slot_of returns the slot of a record inside the
// device's table, or -1 for a record outside it.
int wireguard_peer_index_slot_of(const struct wireguard_iface *device,
                                 const struct wireguard_peer *peer);

namespace kor::iface_test {
// index_entries counts the receiver entries (live and stale), for tests of
// the sweep.
size_t index_entries(const struct wireguard_iface *device);
}  // namespace kor::iface_test
