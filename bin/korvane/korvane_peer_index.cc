#include "korvane_peer_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_platform.h"

namespace {

using wg_key = std::array<uint8_t, WIREGUARD_KEY_LEN>;

inline constexpr uint32_t WG_PI_HOST_MASK = 0xFFFFFFFFu;
// Receiver entries allowed per slot before stale ones are swept: a peer
// holds at most four local indexes (three keypairs and a handshake).
inline constexpr size_t WG_PI_ENTRIES_PER_SLOT = 8;
inline constexpr size_t WG_PI_ENTRIES_SPARE = 64;

// Keys and band addresses come from the configuration: the hash is keyed
// with a random seed, so that nobody can line a band up in one bucket.
uint64_t wg_pi_mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

struct wg_pi_hash_u32 {
  uint64_t seed = 0;
  size_t operator()(uint32_t v) const noexcept { return size_t(wg_pi_mix(v ^ seed)); }
};

struct wg_pi_hash_key {
  uint64_t seed = 0;
  size_t operator()(const wg_key &k) const noexcept {
    uint64_t a, b;
    memcpy(&a, k.data(), 8);
    memcpy(&b, k.data() + 8, 8);
    return size_t(wg_pi_mix(a ^ seed) ^ b);
  }
};

// One allowed network wider than /32.
struct wg_pi_wide {
  int slot;
  uint32_t ip;    // network order
  uint32_t mask;  // network order
};

}  // namespace

struct wireguard_peer_index {
  // The table the entries describe; another one (or a reset) means a rebuild.
  const struct wireguard_peer *table = nullptr;
  int count = -1;
  bool dirty = true;
  std::unordered_map<uint32_t, int, wg_pi_hash_u32> by_local;  // local index -> slot
  std::unordered_map<uint32_t, int, wg_pi_hash_u32> by_addr;   // /32 address -> lowest slot
  std::unordered_map<wg_key, int, wg_pi_hash_key> by_key;      // public key -> lowest slot
  std::vector<wg_pi_wide> wide;                                // by slot

  explicit wireguard_peer_index(uint64_t seed)
      : by_local(0, wg_pi_hash_u32{seed}),
        by_addr(0, wg_pi_hash_u32{seed}),
        by_key(0, wg_pi_hash_key{seed}) {}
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

wg_key wg_pi_key(const uint8_t *k) {
  wg_key out;
  memcpy(out.data(), k, out.size());
  return out;
}

// Keeps the lower of two slots, unless the one recorded no longer holds what
// it was recorded for.
template <class Map, class Key, class Holds>
void wg_pi_put_lowest(Map &map, const Key &k, int slot, Holds holds) {
  auto [it, fresh] = map.emplace(k, slot);
  if (!fresh && (it->second > slot || !holds(it->second))) it->second = slot;
}

void wg_pi_add_slot(struct wireguard_peer_index *ix, struct wireguard_iface *device, int slot) {
  const struct wireguard_peer *p = &device->peers[slot];
  ix->wide.erase(std::remove_if(ix->wide.begin(), ix->wide.end(),
                                [slot](const wg_pi_wide &w) { return w.slot == slot; }),
                 ix->wide.end());
  if (!p->valid) return;
  const wg_key key = wg_pi_key(p->public_key);
  wg_pi_put_lowest(ix->by_key, key, slot, [&](int s) {
    return wg_pi_slot_ok(device, s) &&
           memcmp(device->peers[s].public_key, key.data(), key.size()) == 0;
  });
  for (const auto &a : p->allowed_source_ips) {
    if (!a.valid) continue;
    if (a.mask == WG_PI_HOST_MASK) {
      wg_pi_put_lowest(ix->by_addr, a.ip, slot, [&](int s) {
        return wg_pi_slot_ok(device, s) && wg_pi_holds_net(&device->peers[s], a.ip, a.mask);
      });
      continue;
    }
    const wg_pi_wide w{slot, a.ip, a.mask};
    ix->wide.insert(
        std::upper_bound(ix->wide.begin(), ix->wide.end(), w,
                         [](const wg_pi_wide &x, const wg_pi_wide &y) { return x.slot < y.slot; }),
        w);
  }
  for (const uint32_t li : {p->curr_keypair.local_index, p->next_keypair.local_index,
                            p->prev_keypair.local_index, p->handshake.local_index})
    if (li != 0) ix->by_local[li] = slot;
}

void wg_pi_rebuild(struct wireguard_peer_index *ix, struct wireguard_iface *device) {
  ix->by_local.clear();
  ix->by_addr.clear();
  ix->by_key.clear();
  ix->wide.clear();
  const size_t n = size_t(std::max(device->peers_count, 0));
  ix->by_key.reserve(n);
  ix->by_addr.reserve(n);
  ix->by_local.reserve(2 * n);
  for (int s = 0; s < device->peers_count; s++)
    if (device->peers[s].valid) wg_pi_add_slot(ix, device, s);
  ix->table = device->peers;
  ix->count = device->peers_count;
  ix->dirty = false;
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

// Drops receiver entries that no slot holds any more.
void wg_pi_sweep(struct wireguard_peer_index *ix, struct wireguard_iface *device) {
  for (auto it = ix->by_local.begin(); it != ix->by_local.end();) {
    const int s = it->second;
    const bool held =
        s >= 0 && s < device->peers_count && wg_pi_holds_index(&device->peers[s], it->first);
    it = held ? std::next(it) : ix->by_local.erase(it);
  }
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

// The slot a local index is filed under when that slot's peer passes
// `test`; null otherwise (or a scan without an index).
template <class Test>
struct wireguard_peer *wg_pi_by_local(struct wireguard_iface *device, uint32_t li, Test test) {
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) {
    for (int i = 0; i < device->peers_count; i++)
      if (device->peers[i].valid && test(&device->peers[i])) return &device->peers[i];
    return nullptr;
  }
  const auto it = ix->by_local.find(li);
  if (it == ix->by_local.end() || !wg_pi_slot_ok(device, it->second)) return nullptr;
  struct wireguard_peer *p = &device->peers[it->second];
  return test(p) ? p : nullptr;
}

}  // namespace

struct wireguard_peer_index *wireguard_peer_index_new(void) {
  uint64_t seed = 0;
  wireguard_sys_random(reinterpret_cast<uint8_t *>(&seed), sizeof seed);
  auto *ix = new wireguard_peer_index(seed);
  KOR_NONNULL(ix);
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
  if (ix->dirty || ix->table != device->peers || ix->count != device->peers_count) {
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
  const ptrdiff_t slot = peer - device->peers;
  // A peer outside the table (a copy) has no slot to file.
  if (device->peers == nullptr || slot < 0 || slot >= device->peers_count) return;
  if (ix->dirty || ix->table != device->peers || ix->count != device->peers_count) {
    wg_pi_rebuild(ix, device);  // reads the new index from the record
    ix->by_local[local_index] = int(slot);
    return;
  }
  ix->by_local[local_index] = int(slot);
  if (ix->by_local.size() >
      WG_PI_ENTRIES_PER_SLOT * size_t(device->peers_count) + WG_PI_ENTRIES_SPARE)
    wg_pi_sweep(ix, device);
}

struct wireguard_peer *wireguard_peer_index_key(struct wireguard_iface *device,
                                                const uint8_t *public_key) {
  KOR_NONNULL(device);
  KOR_NONNULL(public_key);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) return wg_pi_scan_key(device, public_key);
  const wg_key key = wg_pi_key(public_key);
  for (int round = 0; round < 2; round++) {
    const auto it = ix->by_key.find(key);
    if (it == ix->by_key.end()) return nullptr;
    if (wg_pi_slot_ok(device, it->second) &&
        memcmp(device->peers[it->second].public_key, public_key, WIREGUARD_KEY_LEN) == 0)
      return &device->peers[it->second];
    // The slot was wiped or refilled behind the index: one rebuild settles it.
    wg_pi_rebuild(ix, device);
  }
  return nullptr;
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
  for (int round = 0; round < 2; round++) {
    int host = -1;
    const auto it = ix->by_addr.find(addr);
    bool stale = false;
    if (it != ix->by_addr.end()) {
      if (wg_pi_slot_ok(device, it->second) &&
          wg_pi_holds_net(&device->peers[it->second], addr, WG_PI_HOST_MASK))
        host = it->second;
      else
        stale = true;
    }
    if (!stale) {
      // Wider networks of lower slots come first, as in a scan.
      for (const wg_pi_wide &w : ix->wide) {
        if (host >= 0 && w.slot >= host) break;
        if ((addr & w.mask) == (w.ip & w.mask) && wg_pi_slot_ok(device, w.slot) &&
            wg_pi_holds_net(&device->peers[w.slot], w.ip, w.mask))
          return &device->peers[w.slot];
      }
      return host >= 0 ? &device->peers[host] : nullptr;
    }
    wg_pi_rebuild(ix, device);
  }
  return nullptr;
}

bool wireguard_peer_index_in_use(struct wireguard_iface *device, uint32_t local_index) {
  KOR_NONNULL(device);
  struct wireguard_peer_index *ix = wg_pi_sync(device);
  if (ix == nullptr) {
    for (int i = 0; i < device->peers_count; i++)
      if (wg_pi_holds_index(&device->peers[i], local_index)) return true;
    return false;
  }
  const auto it = ix->by_local.find(local_index);
  return it != ix->by_local.end() && it->second >= 0 && it->second < device->peers_count &&
         wg_pi_holds_index(&device->peers[it->second], local_index);
}

size_t wireguard_peer_index_entries(const struct wireguard_iface *device) {
  KOR_NONNULL(device);
  return device->index != nullptr ? device->index->by_local.size() : 0;
}
