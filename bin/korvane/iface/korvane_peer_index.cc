#include "korvane_peer_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_platform.h"

namespace {

inline constexpr uint32_t WG_PI_HOST_MASK = 0xFFFFFFFFu;
// Cells per live entry, at least, when a table is sized: a table is rebuilt
// once half its cells are used, so this leaves room for half as many stale
// entries again before a rebuild sweeps them, and probes stay short. More
// would cost memory in a band of thousands (8 bytes a cell).
inline constexpr size_t WG_PI_CELLS_PER_ENTRY = 3;
inline constexpr size_t WG_PI_MIN_CELLS = 16;
// Up to this many relays a lookup compares them one by one, past it it hashes.
inline constexpr size_t WG_PI_RELAYS_COMPARED = 4;

// Keys and band addresses come from the configuration: the hash is keyed
// with a random seed, so that nobody can line a band up in one run of cells.
uint64_t wg_pi_mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// A flat hash table from 32-bit keys to slots, open addressing with linear
// probing. Several cells may carry one key (two peers with one address, or
// one hash of two public keys): lookups visit every cell of the key, and
// callers check each slot against the table. Cells are never removed one by
// one; a rebuild starts afresh. No allocation per entry.
struct wg_pi_cells {
  struct cell {
    uint32_t key;
    int32_t slot;  // -1: empty
  };
  std::vector<cell> cells;  // a power of two in size, or empty
  size_t used = 0;

  void reset(size_t entries) {
    size_t n = WG_PI_MIN_CELLS;
    // The minimum on top keeps a small table clear of a rebuild at once.
    while (n < entries * WG_PI_CELLS_PER_ENTRY + WG_PI_MIN_CELLS) n *= 2;
    cells.assign(n, cell{0, -1});
    used = 0;
  }
  bool full() const { return 2 * (used + 1) > cells.size(); }
  size_t start(uint32_t key, uint64_t seed) const {
    return size_t(wg_pi_mix(key ^ seed)) & (cells.size() - 1);
  }
  // Visits the slots filed under `key` until `f` returns true.
  template <class F>
  bool each(uint32_t key, uint64_t seed, F f) const {
    if (cells.empty()) return false;
    for (size_t i = start(key, seed);; i = (i + 1) & (cells.size() - 1)) {
      const cell &c = cells[i];
      if (c.slot < 0) return false;
      if (c.key == key && f(c.slot)) return true;
    }
  }
  // Files `slot` under `key`; with `unique`, over any cell of that key.
  // Callers make room first (full() false).
  void put(uint32_t key, int slot, uint64_t seed, bool unique) {
    for (size_t i = start(key, seed);; i = (i + 1) & (cells.size() - 1)) {
      cell &c = cells[i];
      if (c.slot < 0) {
        c = cell{key, slot};
        used++;
        return;
      }
      if (c.key == key && (unique || c.slot == slot)) {
        c.slot = slot;
        return;
      }
    }
  }
};

// One allowed network wider than /32.
struct wg_pi_wide {
  int slot;
  uint32_t ip;    // network order
  uint32_t mask;  // network order
};

// A relay endpoint's key in its table; two relays may share one (the
// lookup compares the endpoints themselves).
uint32_t wg_pi_relay_hash(uint32_t addr, uint16_t port) {
  return addr ^ (uint32_t(port) << 16 | port);
}

uint32_t wg_pi_key_hash(const uint8_t *key) {
  uint32_t h;
  memcpy(&h, key, sizeof h);  // keys are uniform; the seed does the rest
  return h;
}

}  // namespace

struct wireguard_peer_index {
  // The table the entries describe; another one (or a reset) means a rebuild.
  const struct wireguard_peer *table = nullptr;
  int count = -1;
  bool dirty = true;
  uint64_t seed = 0;
  wg_pi_cells by_local;          // local index -> slot, one cell per index
  wg_pi_cells by_addr;           // /32 address -> slots
  wg_pi_cells by_key;            // first bytes of the public key -> slots
  std::vector<wg_pi_wide> wide;  // by slot
  // Every relay endpoint of the table's peers, once, and a table from its
  // address and port to its place there (the cell's slot is that place).
  std::vector<struct wireguard_endpoint> relays;
  wg_pi_cells by_relay;
};

namespace {

bool wg_pi_slot_ok(const struct wireguard_iface *device, int slot) {
  return slot >= 0 && slot < device->peers_count && device->peers[slot].valid;
}

bool wg_pi_holds_index(const struct wireguard_peer *p, uint32_t local_index) {
  return p->curr_keypair.local_index == local_index || p->prev_keypair.local_index == local_index ||
         p->next_keypair.local_index == local_index || p->handshake.local_index == local_index;
}

bool wg_pi_holds_net(const struct wireguard_peer *p, uint32_t ip, uint32_t mask) {
  for (const auto &a : p->allowed_source_ips)
    if (a.valid && a.ip == ip && a.mask == mask) return true;
  return false;
}

// The place of relay endpoint `addr`:`port` in ix->relays, or -1.
int wg_pi_relay_at(const struct wireguard_peer_index *ix, uint32_t addr, uint16_t port) {
  int at = -1;
  ix->by_relay.each(wg_pi_relay_hash(addr, port), ix->seed, [&](int i) {
    const struct wireguard_endpoint &r = ix->relays[size_t(i)];
    if (r.addr != addr || r.port != port) return false;
    at = i;
    return true;
  });
  return at;
}

// Files the relay endpoints of `p` that are not filed yet. A band has few
// relays, however many peers name them: the table starts small and grows
// when it fills, keeping what it holds.
void wg_pi_add_relays(struct wireguard_peer_index *ix, const struct wireguard_peer *p) {
  for (int e = 0; e < p->n_endpoints && e < WIREGUARD_MAX_ENDPOINTS; e++) {
    const struct wireguard_endpoint &ep = p->endpoints[e];
    if (!ep.proxy || wg_pi_relay_at(ix, ep.addr, ep.port) >= 0) continue;
    if (ix->by_relay.full()) {
      ix->by_relay.reset(2 * ix->relays.size() + 1);
      for (size_t i = 0; i < ix->relays.size(); i++)
        ix->by_relay.put(wg_pi_relay_hash(ix->relays[i].addr, ix->relays[i].port), int(i),
                         ix->seed, false);
    }
    ix->by_relay.put(wg_pi_relay_hash(ep.addr, ep.port), int(ix->relays.size()), ix->seed, false);
    ix->relays.push_back(ep);
  }
}

// Files everything of slot `slot`; the tables have room for it.
void wg_pi_add_slot(struct wireguard_peer_index *ix, struct wireguard_iface *device, int slot) {
  const struct wireguard_peer *p = &device->peers[slot];
  if (!ix->wide.empty())
    ix->wide.erase(std::remove_if(ix->wide.begin(), ix->wide.end(),
                                  [slot](const wg_pi_wide &w) { return w.slot == slot; }),
                   ix->wide.end());
  if (!p->valid) return;
  ix->by_key.put(wg_pi_key_hash(p->public_key), slot, ix->seed, false);
  wg_pi_add_relays(ix, p);
  for (const auto &a : p->allowed_source_ips) {
    if (!a.valid) continue;
    if (a.mask == WG_PI_HOST_MASK) {
      ix->by_addr.put(a.ip, slot, ix->seed, false);
      continue;
    }
    const wg_pi_wide w{slot, a.ip, a.mask};
    ix->wide.insert(
        std::upper_bound(ix->wide.begin(), ix->wide.end(), w,
                         [](const wg_pi_wide &x, const wg_pi_wide &y) { return x.slot < y.slot; }),
        w);
  }
  for (const uint32_t li : {p->curr_keypair.local_index, p->next_keypair.local_index,
                            p->prev_keypair.local_index, p->handshake.local_index}) {
    if (li == 0) continue;
    ix->by_local.put(li, slot, ix->seed, true);
  }
}

void wg_pi_rebuild(struct wireguard_peer_index *ix, struct wireguard_iface *device) {
  // Sized for the entries there are now. Receiver entries come with every
  // handshake: room for one per peer on top of those there are, so that
  // the first handshakes with a whole band cost no rebuild.
  size_t keys = 0, hosts = 0, locals = 0;
  for (int s = 0; s < device->peers_count; s++) {
    const struct wireguard_peer *p = &device->peers[s];
    if (!p->valid) continue;
    keys++;
    for (const auto &a : p->allowed_source_ips)
      if (a.valid && a.mask == WG_PI_HOST_MASK) hosts++;
    for (const uint32_t li : {p->curr_keypair.local_index, p->next_keypair.local_index,
                              p->prev_keypair.local_index, p->handshake.local_index})
      if (li != 0) locals++;
  }
  ix->by_key.reset(keys);
  ix->by_addr.reset(hosts);
  ix->by_local.reset(locals + keys);
  ix->by_relay.reset(0);
  ix->relays.clear();
  ix->wide.clear();
  ix->table = device->peers;
  ix->count = device->peers_count;
  ix->dirty = false;
  // Sized for every slot at once: nothing below fills a table.
  for (int s = 0; s < device->peers_count; s++)
    if (device->peers[s].valid) wg_pi_add_slot(ix, device, s);
}

// Whether a table could fill with the cells of one more slot: a full table
// means a rebuild of the whole index, which also drops the stale cells.
bool wg_pi_tight(const struct wireguard_peer_index *ix) {
  return ix->by_key.full() ||
         2 * (ix->by_addr.used + WIREGUARD_MAX_ALLOWED_IPS) > ix->by_addr.cells.size() ||
         2 * (ix->by_local.used + 4) > ix->by_local.cells.size();
}

// The device's index, describing its table as it is; null for a device
// without one.
struct wireguard_peer_index *wg_pi_sync(struct wireguard_iface *device) {
  struct wireguard_peer_index *ix = device->index;
  if (ix == nullptr) return nullptr;
  if (ix->dirty || ix->table != device->peers || ix->count != device->peers_count)
    wg_pi_rebuild(ix, device);
  return ix;
}

struct wireguard_peer *wg_pi_scan_key(struct wireguard_iface *device, const uint8_t *key) {
  for (int i = 0; i < device->peers_count; i++) {
    struct wireguard_peer *p = &device->peers[i];
    if (p->valid && memcmp(p->public_key, key, WIREGUARD_KEY_LEN) == 0) return p;
  }
  return nullptr;
}

bool wg_pi_receives(const struct wireguard_peer *p, uint32_t li) {
  return (p->curr_keypair.valid && p->curr_keypair.local_index == li) ||
         (p->next_keypair.valid && p->next_keypair.local_index == li) ||
         (p->prev_keypair.valid && p->prev_keypair.local_index == li);
}

bool wg_pi_initiated(const struct wireguard_peer *p, uint32_t li) {
  return p->handshake.valid && p->handshake.initiator && p->handshake.local_index == li;
}

bool wg_pi_net_holds(const struct wireguard_peer *p, uint32_t addr) {
  for (const auto &a : p->allowed_source_ips)
    if (a.valid && (addr & a.mask) == (a.ip & a.mask)) return true;
  return false;
}

// The peer a local index is filed under when it passes `test`; null
// otherwise (or a scan without an index).
template <class Test>
struct wireguard_peer *wg_pi_by_local(struct wireguard_iface *device, uint32_t li, Test test) {
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) {
    for (int i = 0; i < device->peers_count; i++)
      if (device->peers[i].valid && test(&device->peers[i])) return &device->peers[i];
    return nullptr;
  }
  struct wireguard_peer *found = nullptr;
  ix->by_local.each(li, ix->seed, [&](int s) {
    if (wg_pi_slot_ok(device, s) && test(&device->peers[s])) found = &device->peers[s];
    return true;  // one cell per index
  });
  return found;
}

}  // namespace

struct wireguard_peer_index *wireguard_peer_index_new(void) {
  auto *ix = new wireguard_peer_index();
  KOR_NONNULL(ix);
  wireguard_sys_random(reinterpret_cast<uint8_t *>(&ix->seed), sizeof ix->seed);
  return ix;
}

void wireguard_peer_index_free(struct wireguard_peer_index *index) {
  delete index;
}

void wireguard_peer_index_reset(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  if (device->index != nullptr) device->index->dirty = true;
}

void wireguard_peer_index_slot(struct wireguard_iface *device, int slot) {
  KOR_NONNULL(device);
  KOR_ASSERT(slot >= 0 && slot < device->peers_count);
  struct wireguard_peer_index *ix = device->index;
  if (ix == nullptr) return;
  // A table the index does not describe yet is indexed whole, this slot with it.
  if (ix->dirty || ix->table != device->peers || ix->count != device->peers_count ||
      wg_pi_tight(ix)) {
    wg_pi_rebuild(ix, device);
    return;
  }
  wg_pi_add_slot(ix, device, slot);
}

void wireguard_peer_index_local(struct wireguard_iface *device, const struct wireguard_peer *peer,
                                uint32_t local_index) {
  KOR_NONNULL(device);
  KOR_NONNULL(peer);
  struct wireguard_peer_index *ix = device->index;
  if (ix == nullptr) return;
  const int slot = wireguard_peer_index_slot_of(device, peer);
  if (slot < 0) return;  // a record outside the table has no slot to file
  // A rebuild reads the new index from the record itself.
  if (ix->dirty || ix->table != device->peers || ix->count != device->peers_count ||
      ix->by_local.full()) {
    wg_pi_rebuild(ix, device);
    return;
  }
  ix->by_local.put(local_index, slot, ix->seed, true);
}

struct wireguard_peer *wireguard_peer_index_key(struct wireguard_iface *device,
                                                const uint8_t *public_key) {
  KOR_NONNULL(device);
  KOR_NONNULL(public_key);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) return wg_pi_scan_key(device, public_key);
  int best = -1;
  ix->by_key.each(wg_pi_key_hash(public_key), ix->seed, [&](int s) {
    if (wg_pi_slot_ok(device, s) &&
        memcmp(device->peers[s].public_key, public_key, WIREGUARD_KEY_LEN) == 0 &&
        (best < 0 || s < best))
      best = s;
    return false;
  });
  return best >= 0 ? &device->peers[best] : nullptr;
}

struct wireguard_peer *wireguard_peer_index_receiver(struct wireguard_iface *device,
                                                     uint32_t local_index) {
  KOR_NONNULL(device);
  return wg_pi_by_local(device, local_index, [local_index](const wireguard_peer *p) {
    return wg_pi_receives(p, local_index);
  });
}

struct wireguard_peer *wireguard_peer_index_handshake(struct wireguard_iface *device,
                                                      uint32_t local_index) {
  KOR_NONNULL(device);
  return wg_pi_by_local(device, local_index, [local_index](const wireguard_peer *p) {
    return wg_pi_initiated(p, local_index);
  });
}

struct wireguard_peer *wireguard_peer_index_addr(struct wireguard_iface *device, uint32_t addr) {
  KOR_NONNULL(device);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) {
    for (int i = 0; i < device->peers_count; i++)
      if (device->peers[i].valid && wg_pi_net_holds(&device->peers[i], addr))
        return &device->peers[i];
    return nullptr;
  }
  int host = -1;
  ix->by_addr.each(addr, ix->seed, [&](int s) {
    if (wg_pi_slot_ok(device, s) && wg_pi_holds_net(&device->peers[s], addr, WG_PI_HOST_MASK) &&
        (host < 0 || s < host))
      host = s;
    return false;
  });
  // Wider networks of lower slots come first, as in a scan.
  for (const wg_pi_wide &w : ix->wide) {
    if (host >= 0 && w.slot >= host) break;
    if ((addr & w.mask) == (w.ip & w.mask) && wg_pi_slot_ok(device, w.slot) &&
        wg_pi_holds_net(&device->peers[w.slot], w.ip, w.mask))
      return &device->peers[w.slot];
  }
  return host >= 0 ? &device->peers[host] : nullptr;
}

bool wireguard_peer_index_relay(struct wireguard_iface *device, uint32_t addr, uint16_t port) {
  KOR_NONNULL(device);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix != nullptr) {
    // Every datagram asks: a band's one or two relays are compared outright.
    if (ix->relays.size() <= WG_PI_RELAYS_COMPARED) {
      for (const struct wireguard_endpoint &r : ix->relays)
        if (r.addr == addr && r.port == port) return true;
      return false;
    }
    return wg_pi_relay_at(ix, addr, port) >= 0;
  }
  for (int i = 0; i < device->peers_count; i++) {
    const struct wireguard_peer *p = &device->peers[i];
    for (int e = 0; p->valid && e < p->n_endpoints && e < WIREGUARD_MAX_ENDPOINTS; e++)
      if (p->endpoints[e].proxy && p->endpoints[e].addr == addr && p->endpoints[e].port == port)
        return true;
  }
  return false;
}

bool wireguard_peer_index_in_use(struct wireguard_iface *device, uint32_t local_index) {
  KOR_NONNULL(device);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) {
    for (int i = 0; i < device->peers_count; i++)
      if (wg_pi_holds_index(&device->peers[i], local_index)) return true;
    return false;
  }
  return ix->by_local.each(local_index, ix->seed, [&](int s) {
    return s < device->peers_count && wg_pi_holds_index(&device->peers[s], local_index);
  });
}

int wireguard_peer_index_slot_of(const struct wireguard_iface *device,
                                 const struct wireguard_peer *peer) {
  KOR_NONNULL(device);
  // Compared as numbers: the record may lie outside the table.
  const uintptr_t at = reinterpret_cast<uintptr_t>(peer);
  const uintptr_t base = reinterpret_cast<uintptr_t>(device->peers);
  if (device->peers == nullptr || at < base) return -1;
  const uintptr_t off = at - base;
  if (off % sizeof(struct wireguard_peer) != 0) return -1;
  const uintptr_t i = off / sizeof(struct wireguard_peer);
  return i < uintptr_t(device->peers_count) ? int(i) : -1;
}

namespace kor::iface_test {

size_t index_entries(const struct wireguard_iface *device) {
  KOR_NONNULL(device);
  return device->index != nullptr ? device->index->by_local.used : 0;
}

}  // namespace kor::iface_test
