// posix/korvane_out.cc: the adapter's output thread on Linux.
//
// With two data-plane threads (korvane_tunnel_iface_set_threads), the system
// calls that carry a pass's output, the UDP sends (korvane_udp.cc) and the
// writes to the TUN device (korvane_tun.cc), leave the main loop: the main
// loop hands them, as jobs, through a bounded ring to a thread of its own.
// Most of their cost is the system's work behind them: on a local path
// (veth, loopback) the receiving socket's work happens inside the sender's
// call, and a write to the TUN device runs the system's receive of that
// packet (its TCP, its sockets) inside the write.
//
// The main loop still seals and opens every packet (the send nonce stays
// with it), and one thread carries the jobs in the order they were made, so
// no counter is used twice and the packets of a session keep their order.
// A job holds what it carries by value: destinations, the places of the
// bytes in the caller's buffers (kept ones) or copies (plain calls, the
// headers the adapter makes), and the list of buffers that go back once the
// job is done. The thread touches no peer, keypair or buffer cache; the
// buffers come back to the main loop, which releases them
// (korvane_tunnel_iface_flush_release) when their job is done.
//
// A pass that carries only a few items while nothing is in flight (a ping,
// an acknowledgment) carries them on the main loop: the hand-over would only
// add the thread's wake-up to their way. The thread waits for work a short
// while before it sleeps, so that a steady stream does not pay a wake-up
// per pass; a main loop that finds every job in flight sleeps until half of
// them are done.
//
// Threads: the producer side (tun_out_* but tun_out_run) is the main loop's;
// the thread runs tun_out_run and what a job calls (tun_write_packet,
// tun_send_run).

#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "korvane.h"
#include "korvane_tun_int.h"
#include "vtc_log.h"

namespace {

// One item of a job: a packet for the TUN device, or a run of datagrams.
enum class tun_out_kind : uint8_t { write, send };
struct tun_out_item {
  struct sockaddr_in to;  // send
  int fd;
  tun_out_kind kind;
  uint16_t seg;    // send: bytes of every datagram but the last
  uint16_t first;  // its pieces in the job's iov
  uint16_t count;
};
constexpr int TUN_OUT_ITEMS = 128;
constexpr int TUN_OUT_IOVS = 512;
constexpr size_t TUN_OUT_BYTES = 16384;
constexpr int TUN_OUT_RELEASES = 256;
struct tun_out_job {
  int items, iovs, releases;
  int weight;  // datagrams, and segments of packets, it carries
  size_t bytes;
  bool kept;  // an item lies in a caller's buffer
  bool last;  // the thread ends after this job
  void (*release_fn)(void *buf);
  tun_out_item item[TUN_OUT_ITEMS];
  struct iovec iov[TUN_OUT_IOVS];
  void *release[TUN_OUT_RELEASES];
  alignas(16) uint8_t byte[TUN_OUT_BYTES];
};
// Jobs in flight at most; a main loop that runs ahead of the thread waits
// for the oldest, which bounds the buffers away from the cache too.
constexpr uint32_t TUN_OUT_JOBS = 8;
struct tun_out {
  tun_out_job job[TUN_OUT_JOBS];
  // Jobs handed over; written by the main loop, read by the thread.
  std::atomic<uint32_t> handed{0};
  // Jobs done; written by the thread, read by the main loop.
  std::atomic<uint32_t> done{0};
  // Whether the main loop sleeps until `wake_at` jobs are done; the thread
  // wakes it then.
  std::atomic<bool> waits{false};
  std::atomic<uint32_t> wake_at{0};
  // The main loop's own: jobs whose buffers went back, whether
  // job[handed % JOBS] is being made, and whether a job with kept items is
  // in flight: then the count of jobs done once the last of them is.
  uint32_t reclaimed = 0;
  bool open = false;
  bool kept_in_flight = false;
  uint32_t kept_until = 0;
  std::thread thread;
};
tun_out *tun_out_ctx;  // null: the main loop carries its output itself

// A pass of at most this many datagrams and packet segments while nothing
// is in flight is carried on the main loop.
constexpr int TUN_OUT_INLINE_MAX = 4;
// How long the thread waits for the next job before it sleeps: about what a
// pass of a steady stream takes, so that a stream does not pay a wake-up
// per pass.
constexpr uint64_t TUN_OUT_SPIN_NS = 20000;

uint64_t tun_out_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void tun_out_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// tun_out_await returns once `a` is no longer `old`: spinning up to
// *spin_ns, then sleeping until the other side notifies. A spin that ended
// in sleep makes the next one short, one that caught the change makes it
// full again: spinning pays only while jobs come close together.
void tun_out_await(const std::atomic<uint32_t> &a, uint32_t old, uint64_t *spin_ns) {
  if (a.load(std::memory_order_acquire) != old) return;
  const uint64_t until = tun_out_now_ns() + *spin_ns;
  for (unsigned i = 1;; i++) {
    tun_out_pause();
    if (a.load(std::memory_order_acquire) != old) {
      *spin_ns = TUN_OUT_SPIN_NS;
      return;
    }
    if ((i & 63) == 0 && tun_out_now_ns() >= until) break;
  }
  *spin_ns = TUN_OUT_SPIN_NS / 16;
  a.wait(old, std::memory_order_acquire);
}

void tun_out_carry(tun_out_job *j) {
  for (int k = 0; k < j->items; k++) {
    const tun_out_item &it = j->item[k];
    const struct iovec *iov = j->iov + it.first;
    if (it.kind == tun_out_kind::send) {
      tun_send_run(it.fd, it.to, iov, it.count, it.seg);
    } else {
      tun_write_packet(it.fd, iov, it.count);
    }
  }
}

void tun_out_run(tun_out *o) {
  uint32_t next = 0;
  uint64_t spin_ns = TUN_OUT_SPIN_NS;
  for (;;) {
    tun_out_await(o->handed, next, &spin_ns);
    tun_out_job *j = &o->job[next % TUN_OUT_JOBS];
    tun_out_carry(j);
    const bool last = j->last;
    next++;
    o->done.store(next, std::memory_order_seq_cst);
    if (o->waits.load(std::memory_order_seq_cst) &&
        int32_t(next - o->wake_at.load(std::memory_order_relaxed)) >= 0)
      o->done.notify_one();
    if (last) return;
  }
}

void tun_out_release_job(tun_out_job *j) {
  for (int i = 0; i < j->releases; i++) j->release_fn(j->release[i]);
  j->releases = 0;
}

void tun_out_reclaim_done(tun_out *o) {
  const uint32_t done = o->done.load(std::memory_order_acquire);
  while (o->reclaimed != done) tun_out_release_job(&o->job[o->reclaimed++ % TUN_OUT_JOBS]);
  if (o->kept_in_flight && int32_t(done - o->kept_until) >= 0) o->kept_in_flight = false;
}

uint32_t tun_out_handed(const tun_out *o) {
  return o->handed.load(std::memory_order_relaxed);
}

// tun_out_wait_done sleeps until the thread has done `target` jobs. The
// thread wakes it only then, so that a main loop that runs ahead of the
// thread wakes once per several jobs, not once per job.
void tun_out_wait_done(tun_out *o, uint32_t target) {
  o->wake_at.store(target, std::memory_order_relaxed);
  o->waits.store(true, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t d = o->done.load(std::memory_order_seq_cst);
    if (int32_t(d - target) >= 0) break;
    o->done.wait(d, std::memory_order_acquire);
  }
  o->waits.store(false, std::memory_order_relaxed);
}

// tun_out_open returns the job being made, making one when none is: the
// ring's next slot, once the job that held it is done.
tun_out_job *tun_out_open(tun_out *o) {
  const uint32_t handed = tun_out_handed(o);
  tun_out_job *j = &o->job[handed % TUN_OUT_JOBS];
  if (o->open) return j;
  tun_out_reclaim_done(o);
  if (handed - o->reclaimed == TUN_OUT_JOBS) {
    tun_out_wait_done(o, o->reclaimed + TUN_OUT_JOBS / 2);  // half the ring free
    tun_out_reclaim_done(o);
  }
  j->items = j->iovs = j->releases = j->weight = 0;
  j->bytes = 0;
  j->kept = j->last = false;
  j->release_fn = nullptr;
  o->open = true;
  return j;
}

void tun_out_hand(tun_out *o) {
  if (!o->open) return;
  const uint32_t handed = tun_out_handed(o);
  if (o->job[handed % TUN_OUT_JOBS].kept) {
    o->kept_in_flight = true;
    o->kept_until = handed + 1;
  }
  o->open = false;
  o->handed.store(handed + 1, std::memory_order_release);
  o->handed.notify_one();
}

bool tun_out_idle(const tun_out *o) {
  return o->done.load(std::memory_order_acquire) == tun_out_handed(o);
}

// tun_out_carry_here carries the job being made on this thread, when it is
// small and nothing is in flight: true when it did.
bool tun_out_carry_here(tun_out *o) {
  if (!o->open) return false;
  tun_out_job *j = &o->job[tun_out_handed(o) % TUN_OUT_JOBS];
  if (j->weight > TUN_OUT_INLINE_MAX || !tun_out_idle(o)) return false;
  tun_out_carry(j);
  tun_out_release_job(j);
  o->open = false;
  return true;
}

void tun_out_add(tun_out_kind kind, int fd, const struct sockaddr_in *to, size_t seg,
                 const struct iovec *iov, int n, int copy_n) {
  tun_out *o = tun_out_ctx;
  size_t copy_len = 0;
  for (int i = 0; i < copy_n; i++) copy_len += (iov[i].iov_len + 15) & ~size_t(15);
  KOR_ASSERT(n <= TUN_OUT_IOVS && copy_len <= TUN_OUT_BYTES);
  tun_out_job *j = tun_out_open(o);
  if (j->items == TUN_OUT_ITEMS || j->iovs + n > TUN_OUT_IOVS ||
      j->bytes + copy_len > TUN_OUT_BYTES) {
    tun_out_hand(o);
    j = tun_out_open(o);
  }
  tun_out_item &it = j->item[j->items++];
  if (to != nullptr) it.to = *to;
  it.fd = fd;
  it.kind = kind;
  it.seg = uint16_t(seg);
  it.first = uint16_t(j->iovs);
  it.count = uint16_t(n);
  j->weight += kind == tun_out_kind::send ? n : (n - copy_n > 1 ? n - copy_n : 1);
  for (int i = 0; i < n; i++) {
    struct iovec &v = j->iov[j->iovs++];
    v.iov_len = iov[i].iov_len;
    if (i < copy_n) {
      v.iov_base = j->byte + j->bytes;
      memcpy(v.iov_base, iov[i].iov_base, iov[i].iov_len);
      j->bytes += (iov[i].iov_len + 15) & ~size_t(15);
    } else {
      v.iov_base = iov[i].iov_base;
      j->kept = true;
    }
  }
}

}  // namespace

bool tun_out_on(void) {
  return tun_out_ctx != nullptr;
}

bool tun_out_busy(void) {
  return tun_out_ctx != nullptr && (tun_out_ctx->open || !tun_out_idle(tun_out_ctx));
}

void tun_out_write(int fd, const struct iovec *iov, int n, int copy_n) {
  tun_out_add(tun_out_kind::write, fd, nullptr, 0, iov, n, copy_n);
}

void tun_out_send(int fd, const struct sockaddr_in &to, const struct iovec *iov, int n, size_t seg,
                  int copy_n) {
  tun_out_add(tun_out_kind::send, fd, &to, seg, iov, n, copy_n);
}

void tun_out_hand_now(void) {
  if (tun_out_ctx != nullptr) tun_out_hand(tun_out_ctx);
}

void tun_out_drain(void) {
  tun_out *o = tun_out_ctx;
  if (o == nullptr) return;
  tun_out_hand(o);
  tun_out_wait_done(o, tun_out_handed(o));
  tun_out_reclaim_done(o);
}

void tun_out_flush(void) {
  tun_out *o = tun_out_ctx;
  if (o == nullptr) return;
  if (!tun_out_carry_here(o)) tun_out_hand(o);
  // The caller may free what it kept once this returns.
  if (o->kept_in_flight) tun_out_wait_done(o, o->kept_until);
  tun_out_reclaim_done(o);
}

void tun_out_flush_release(void *const *bufs, int n, void (*release)(void *buf)) {
  tun_out *o = tun_out_ctx;
  if (o == nullptr) {
    for (int i = 0; i < n; i++) release(bufs[i]);
    return;
  }
  (void)tun_out_carry_here(o);
  tun_out_reclaim_done(o);
  // Nothing in flight lies in a caller's buffer: they go back at once.
  if (!o->open && !o->kept_in_flight) {
    for (int i = 0; i < n; i++) release(bufs[i]);
    return;
  }
  // Else with the last job of the pass, which is done after every job
  // before it.
  for (int i = 0; i < n;) {
    tun_out_job *j = tun_out_open(o);
    if (j->releases == TUN_OUT_RELEASES || (j->releases > 0 && j->release_fn != release)) {
      tun_out_hand(o);
      continue;
    }
    j->release_fn = release;
    while (i < n && j->releases < TUN_OUT_RELEASES) j->release[j->releases++] = bufs[i++];
  }
  tun_out_hand(o);
}

void tun_out_reclaim(void) {
  if (tun_out_ctx != nullptr) tun_out_reclaim_done(tun_out_ctx);
}

int tun_out_start(void) {
  if (tun_out_ctx != nullptr) return 0;
  tun_out *o = new (std::nothrow) tun_out;
  if (o == nullptr) return -1;
  try {
    o->thread = std::thread(tun_out_run, o);
  } catch (...) {
    delete o;
    return -1;
  }
  tun_out_ctx = o;
  return 0;
}

void tun_out_stop(void) {
  tun_out *o = tun_out_ctx;
  if (o == nullptr) return;
  tun_out_job *j = tun_out_open(o);
  j->last = true;
  tun_out_hand(o);
  o->thread.join();
  tun_out_reclaim_done(o);
  tun_out_ctx = nullptr;
  delete o;
}
