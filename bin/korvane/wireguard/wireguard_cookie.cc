#include "wireguard_cookie.h"

#include <cstring>

#include "chacha20poly1305.h"
#include "crypto_mem.h"
#include "vtc_log.h"
#include "wireguard.h"
#include "wireguard_kdf.h"

using kor::wireguard_hash;
using kor::wireguard_mac;

namespace {

constexpr char WG_COOKIE_LABEL[] = "cookie--";
constexpr uint32_t WG_RATELIMIT_COST_MS = 1000 / WIREGUARD_RATELIMIT_PER_S;
// At 20 per second and a burst of 5, an initiation costs 50 ms of credit and a full bucket holds
// 250 ms.
constexpr uint32_t WG_RATELIMIT_FULL_MS = WIREGUARD_RATELIMIT_BURST * WG_RATELIMIT_COST_MS;
constexpr size_t WG_RATELIMIT_PROBES = 4;
static_assert((WIREGUARD_RATELIMIT_SLOTS & (WIREGUARD_RATELIMIT_SLOTS - 1)) == 0);

// Zero is kept out because a slot whose last is 0 counts as free.
uint32_t wg_cookie_now(void) {
  const uint32_t now = uint32_t(wireguard_sys_now());
  return now != 0 ? now : 1;
}

void wg_cookie_ready(struct wireguard_iface *device) {
  struct wireguard_cookie_checker *ck = &device->cookie;
  if (ck->ready) return;
  wireguard_sys_random(ck->secret, sizeof(ck->secret));
  ck->secret_since = wg_cookie_now();
  // Derived only once, so public_key must already be set. Length 8 leaves out the label's NUL.
  wireguard_hash(ck->reply_key, reinterpret_cast<const uint8_t *>(WG_COOKIE_LABEL), 8,
                 device->public_key, WIREGUARD_KEY_LEN);
  uint8_t salt[8];
  wireguard_sys_random(salt, sizeof(salt));
  memcpy(&ck->salt, salt, sizeof(salt));
  wireguard_sys_random(ck->nonce_base, sizeof(ck->nonce_base));
  // A limit set before first use is kept, even 0.
  if (!ck->load_set) ck->load_limit = WIREGUARD_HANDSHAKE_LOAD_DEFAULT;
  ck->ready = true;
}

// The secret, drawn anew once it is WIREGUARD_COOKIE_SECRET_TIME old.
const uint8_t *wg_cookie_secret(struct wireguard_cookie_checker *ck) {
  // The old secret is not kept, so a cookie made 119 s into its life fails a second later.
  if (wireguard_elapsed(ck->secret_since, WIREGUARD_COOKIE_SECRET_TIME)) {
    wireguard_sys_random(ck->secret, sizeof(ck->secret));
    ck->secret_since = wg_cookie_now();
  }
  return ck->secret;
}

// What a bucket belongs to. The kind sits beside the address bits, never
// in them, so no source's key can equal another kind's.
enum wg_bucket_kind : uint8_t {
  WG_BUCKET_DIRECT = 1,          // a proven direct source: its address
  WG_BUCKET_RELAY = 2,           // a relay, for the senders it names that are no peer of ours
  WG_BUCKET_RELAYED_PEER = 3,    // a configured peer through a relay: the relay and its address
  WG_BUCKET_REPLIES_DIRECT = 4,  // cookie replies past the free half: address and port
  WG_BUCKET_REPLIES_RELAY = 5,
  WG_BUCKET_REPLIES_RELAYED_PEER = 6,
};

struct wg_bucket_key {
  uint64_t bits;
  uint8_t kind;
};

// The bucket of `src`: of its messages with a valid mac2, or with `replies`,
// of the cookie replies it gets past the free half.
wg_bucket_key wg_source_key(const struct wireguard_source *src, bool replies) {
  const uint8_t shift = replies ? WG_BUCKET_REPLIES_DIRECT - WG_BUCKET_DIRECT : 0;
  if (!src->relayed)
    return {uint64_t(replies ? src->port : 0) << 32 | src->addr, uint8_t(WG_BUCKET_DIRECT + shift)};
  if (src->relayed_peer)
    return {uint64_t(src->relayed_from) << 32 | src->addr,
            uint8_t(WG_BUCKET_RELAYED_PEER + shift)};
  return {uint64_t(src->port) << 32 | src->addr, uint8_t(WG_BUCKET_RELAY + shift)};
}

// Takes one message's worth from the bucket of `key`: false when empty.
bool wg_ratelimit_take(struct wireguard_cookie_checker *ck, wg_bucket_key key, uint32_t now) {
  const size_t home = size_t((((key.bits ^ ck->salt) + key.kind) * 0x9E3779B97F4A7C15ull) >> 40) &
                      (WIREGUARD_RATELIMIT_SLOTS - 1);
  struct wireguard_ratelimit_slot *slot = nullptr, *oldest = nullptr;
  for (size_t i = 0; i < WG_RATELIMIT_PROBES; i++) {
    struct wireguard_ratelimit_slot *s = &ck->slots[(home + i) & (WIREGUARD_RATELIMIT_SLOTS - 1)];
    if (s->last != 0 && s->key == key.bits && s->kind == key.kind) {
      slot = s;
      break;
    }
    // Older by age, which holds across the wrap of the 32-bit clock.
    if (oldest == nullptr || s->last == 0 ||
        (oldest->last != 0 && now - s->last > now - oldest->last))
      oldest = s;
  }
  if (slot == nullptr) {
    slot = oldest;
    slot->key = key.bits;
    slot->kind = key.kind;
    slot->last = now;
    slot->credit_ms = WG_RATELIMIT_FULL_MS;
  }
  const uint32_t since = now - slot->last;
  slot->last = now;
  slot->credit_ms = since >= WG_RATELIMIT_FULL_MS - slot->credit_ms ? WG_RATELIMIT_FULL_MS
                                                                    : slot->credit_ms + since;
  if (slot->credit_ms < WG_RATELIMIT_COST_MS) return false;
  slot->credit_ms -= WG_RATELIMIT_COST_MS;
  return true;
}

// Moves the load counts on to the second of `now`.
void wg_load_roll(struct wireguard_cookie_checker *ck, uint32_t now) {
  const uint32_t second = now / 1000;
  if (second == ck->window) return;
  ck->prev_count = second == ck->window + 1 ? ck->count : 0;
  ck->count = 0;
  ck->window = second;
}

void wg_load_add(struct wireguard_cookie_checker *ck) {
  if (ck->count != UINT32_MAX) ck->count++;
}

// The previous second is included so that load does not vanish when a new second resets count.
// With a limit of 30, the 31st initiation brings it on.
bool wg_under_load(const struct wireguard_cookie_checker *ck) {
  return ck->load_limit == 0 || ck->count > ck->load_limit || ck->prev_count > ck->load_limit;
}

// Takes a cookie reply for `src` from this second's cap: true when granted.
bool wg_reply_granted(struct wireguard_cookie_checker *ck, const struct wireguard_source *src,
                      uint32_t now) {
  const uint32_t second = now / 1000;
  if (second != ck->reply_window) {
    ck->reply_window = second;
    ck->reply_count = 0;
  }
  if (ck->reply_count >= WIREGUARD_COOKIE_REPLIES_PER_S) return false;
  if (ck->reply_count >= WIREGUARD_COOKIE_REPLIES_PER_S / 2 &&
      !wg_ratelimit_take(ck, wg_source_key(src, true), now))
    return false;
  ck->reply_count++;
  return true;
}

wireguard_admit wg_admitted(struct wireguard_cookie_checker *ck) {
  wg_load_add(ck);
  ck->n_admitted++;
  return wireguard_admit::pass;
}

}  // namespace

void wireguard_cookie_set_load(struct wireguard_iface *device, uint32_t per_second) {
  KOR_NONNULL(device);
  device->cookie.load_set = true;
  device->cookie.load_limit = per_second;
}

// Unlike the bucket key, the MAC input includes the port, high byte first (4000 gives 0x0f, 0xa0),
// so a sender whose port changes needs a new cookie.
void wireguard_cookie_of(struct wireguard_iface *device, const struct wireguard_source *src,
                         uint8_t out[16]) {
  KOR_NONNULL(device);
  KOR_NONNULL(src);
  wg_cookie_ready(device);
  uint8_t who[11];
  memcpy(who, &src->addr, 4);
  who[4] = uint8_t(src->port >> 8);
  who[5] = uint8_t(src->port);
  who[6] = src->relayed ? 1 : 0;
  memcpy(who + 7, &src->relayed_from, 4);
  wireguard_mac(out, wg_cookie_secret(&device->cookie), WIREGUARD_KEY_LEN, who, sizeof(who));
}

bool wireguard_cookie_under_load(struct wireguard_iface *device) {
  KOR_NONNULL(device);
  wg_cookie_ready(device);
  struct wireguard_cookie_checker *ck = &device->cookie;
  const uint32_t second = wg_cookie_now() / 1000;
  if (second != ck->window) {  // the counts are of an older second
    // Works out the rollover that wg_load_count would make without storing it, so asking changes
    // no count.
    const uint32_t prev = second == ck->window + 1 ? ck->count : 0;
    return ck->load_limit == 0 || prev > ck->load_limit;
  }
  return wg_under_load(ck);
}

wireguard_admit wireguard_cookie_admit(struct wireguard_iface *device, const uint8_t *msg,
                                       size_t mac1_off, const struct wireguard_source *src) {
  KOR_NONNULL(device);
  KOR_NONNULL(msg);
  KOR_NONNULL(src);
  wg_cookie_ready(device);
  struct wireguard_cookie_checker *ck = &device->cookie;
  const uint32_t now = wg_cookie_now();
  wg_load_roll(ck, now);
  if (!wg_under_load(ck)) return wg_admitted(ck);
  const size_t mac2_off = mac1_off + WIREGUARD_MAC_LEN;
  kor::wireguard_secret<WIREGUARD_COOKIE_LEN> cookie;
  wireguard_cookie_of(device, src, cookie.data());
  uint8_t mac2[WIREGUARD_MAC_LEN];
  wireguard_mac(mac2, cookie.data(), WIREGUARD_COOKIE_LEN, msg, mac2_off);
  if (!crypto_mem_equal(mac2, msg + mac2_off, WIREGUARD_MAC_LEN)) {
    if (!wg_reply_granted(ck, src, now)) {
      ck->n_cookie_capped++;
      return wireguard_admit::drop;
    }
    wg_load_add(ck);
    return wireguard_admit::cookie;
  }
  // The source is proven: only now may its rate count against it.
  if (!wg_ratelimit_take(ck, wg_source_key(src, false), now)) {
    ck->n_rate_limited++;
    return wireguard_admit::drop;
  }
  return wg_admitted(ck);
}

void wireguard_cookie_reply_build(struct wireguard_iface *device, const uint8_t *msg,
                                  size_t mac1_off, const struct wireguard_source *src,
                                  uint8_t *out) {
  KOR_NONNULL(device);
  KOR_NONNULL(msg);
  KOR_NONNULL(src);
  KOR_NONNULL(out);
  wg_cookie_ready(device);
  memset(out, 0, WIREGUARD_COOKIE_REPLY_LEN);
  out[0] = WIREGUARD_MSG_COOKIE_REPLY;
  memcpy(out + WG_COOKIE_RECEIVER_OFF, msg + WG_INIT_SENDER_OFF, 4);
  // Nonces only need to differ under the one reply key: a random start
  // and a count, without a system call for every reply.
  struct wireguard_cookie_checker *ck = &device->cookie;
  memcpy(out + WG_COOKIE_NONCE_OFF, ck->nonce_base, sizeof(ck->nonce_base));
  // The count must not restart while reply_key and nonce_base stay the same, or a nonce would
  // repeat.
  wireguard_put_u64le(out + WG_COOKIE_NONCE_OFF + sizeof(ck->nonce_base), ++ck->nonce_count);
  kor::wireguard_secret<WIREGUARD_COOKIE_LEN> cookie;
  wireguard_cookie_of(device, src, cookie.data());
  // As associated data, mac1 ties the reply to the message it answers.
  xchacha20poly1305_seal(out + WG_COOKIE_SEALED_OFF, cookie.data(), WIREGUARD_COOKIE_LEN,
                         msg + mac1_off, WIREGUARD_MAC_LEN, out + WG_COOKIE_NONCE_OFF,
                         ck->reply_key);
  ck->n_cookie_replies++;
}
