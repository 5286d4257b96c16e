// The thread layer on Windows: mutexes under contention, the mutex kinds,
// detaching running and finished threads, and stale handles to records the
// pool has handed out again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "odr_pthread.h"
#include "win_test.h"

using namespace std::chrono_literals;

namespace {

// Waits (bounded) until the OS thread with id `tid` has ended.
bool os_thread_gone(DWORD tid) {
  HANDLE h = OpenThread(SYNCHRONIZE, FALSE, tid);
  if (h == nullptr) return true;
  const bool gone = WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
}

struct gate {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> tid{0};
  ~gate() { CloseHandle(go); }
};

void *wait_gate(void *arg) {
  gate *g = static_cast<gate *>(arg);
  g->tid = GetCurrentThreadId();
  WaitForSingleObject(g->go, INFINITE);
  return nullptr;
}

void *note_tid(void *arg) {
  static_cast<gate *>(arg)->tid = GetCurrentThreadId();
  return arg;
}

odr_pthread_mutex_t static_mtx;  // zero: made on first use
long counter;

void *hammer(void *) {
  for (int i = 0; i < 20000; i++) {
    if (ODR_pthread_mutex_lock(&static_mtx) != 0) abort();
    const long v = counter;
    if ((i & 63) == 0) SwitchToThread();  // hold the lock across a switch now and then
    counter = v + 1;
    if (ODR_pthread_mutex_unlock(&static_mtx) != 0) abort();
  }
  return nullptr;
}

}  // namespace

TEST(OdrWin32Mutex, ContentionAcrossThreads) {
  constexpr int kThreads = 6;
  std::vector<gate> done(kThreads);
  std::vector<odr_pthread_t> tp(kThreads);
  counter = 0;
  auto run = [](void *p) -> void * {
    hammer(nullptr);
    static_cast<gate *>(p)->tid = GetCurrentThreadId();
    SetEvent(static_cast<gate *>(p)->go);
    return nullptr;
  };
  for (int i = 0; i < kThreads; i++) {
    ASSERT_EQ(ODR_pthread_create(&tp[i], nullptr, run, &done[i]), 0);
    ASSERT_EQ(ODR_pthread_detach(tp[i]), 0);
  }
  for (int i = 0; i < kThreads; i++)
    ASSERT_EQ(WaitForSingleObject(done[i].go, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(counter, 20000L * kThreads);
  EXPECT_EQ(ODR_pthread_mutex_destroy(&static_mtx), 0);
}

TEST(OdrWin32Mutex, KindsAndMisuse) {
  odr_pthread_mutex_t m;
  ASSERT_EQ(ODR_pthread_mutex_init(&m, nullptr), 0);
  EXPECT_NE(ODR_pthread_mutex_unlock(&m), 0);  // not locked
  ASSERT_EQ(ODR_pthread_mutex_lock(&m), 0);
  EXPECT_NE(ODR_pthread_mutex_destroy(&m), 0);  // locked
  ASSERT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(ODR_pthread_mutex_destroy(&m), 0);

  // A try takes a free mutex and leaves one that another thread holds.
  struct attempt {
    odr_pthread_mutex_t *m;
    gate done;
    std::atomic<int> result{-1};
  } other{&m};
  auto try_once = [](void *p) -> void * {
    auto *a = static_cast<attempt *>(p);
    a->result = ODR_pthread_mutex_trylock(a->m);
    SetEvent(a->done.go);
    return nullptr;
  };
  ASSERT_EQ(ODR_pthread_mutex_init(&m, nullptr), 0);
  ASSERT_EQ(ODR_pthread_mutex_trylock(&m), 0);
  odr_pthread_t tp;
  ASSERT_EQ(ODR_pthread_create(&tp, nullptr, try_once, &other), 0);
  ASSERT_EQ(ODR_pthread_detach(tp), 0);
  ASSERT_EQ(WaitForSingleObject(other.done.go, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(other.result.load(), EBUSY);
  ASSERT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  ASSERT_EQ(ODR_pthread_mutex_trylock(&m), 0);
  ASSERT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(ODR_pthread_mutex_destroy(&m), 0);

  odr_pthread_mutexattr_t rec{ODR_PTHREAD_MUTEX_RECURSIVE, 0};
  ASSERT_EQ(ODR_pthread_mutex_init(&m, &rec), 0);
  ASSERT_EQ(ODR_pthread_mutex_lock(&m), 0);
  ASSERT_EQ(ODR_pthread_mutex_lock(&m), 0);
  EXPECT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_NE(ODR_pthread_mutex_destroy(&m), 0);  // still held once
  EXPECT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_NE(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(ODR_pthread_mutex_destroy(&m), 0);

  odr_pthread_mutexattr_t chk{ODR_PTHREAD_MUTEX_ERRORCHECK, 0};
  ASSERT_EQ(ODR_pthread_mutex_init(&m, &chk), 0);
  ASSERT_EQ(ODR_pthread_mutex_lock(&m), 0);
  EXPECT_NE(ODR_pthread_mutex_lock(&m), 0);  // re-lock by the owner
  EXPECT_EQ(ODR_pthread_mutex_unlock(&m), 0);
  EXPECT_EQ(ODR_pthread_mutex_destroy(&m), 0);

  odr_pthread_mutexattr_t shared{ODR_PTHREAD_MUTEX_NORMAL, 1};
  EXPECT_NE(ODR_pthread_mutex_init(&m, &shared), 0);
  odr_pthread_mutexattr_t bad{7, 0};
  EXPECT_NE(ODR_pthread_mutex_init(&m, &bad), 0);
}

TEST(OdrWin32Thread, DetachRunningThenFinished) {
  // Detached while it runs: the thread gives its record back when it ends.
  gate g;
  odr_pthread_t tp;
  ASSERT_EQ(ODR_pthread_create(&tp, nullptr, wait_gate, &g), 0);
  ASSERT_EQ(ODR_pthread_detach(tp), 0);
  EXPECT_NE(ODR_pthread_detach(tp), 0);  // already detached
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return g.tid != 0; }));
  SetEvent(g.go);
  ASSERT_TRUE(os_thread_gone(g.tid));

  // Finished before the detach: the detach recycles the record itself.
  gate f;
  odr_pthread_t tf;
  ASSERT_EQ(ODR_pthread_create(&tf, nullptr, note_tid, &f), 0);
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return f.tid != 0; }));
  ASSERT_TRUE(os_thread_gone(f.tid));
  EXPECT_EQ(ODR_pthread_detach(tf), 0);
  EXPECT_NE(ODR_pthread_detach(tf), 0);  // the record is back in the pool
}

TEST(OdrWin32Thread, ReusedHandleIsInvalid) {
  gate a;
  odr_pthread_t ta;
  ASSERT_EQ(ODR_pthread_create(&ta, nullptr, note_tid, &a), 0);
  ASSERT_EQ(ODR_pthread_detach(ta), 0);
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return a.tid != 0; }));
  ASSERT_TRUE(os_thread_gone(a.tid));
  // The recycled record is the next one handed out; the old handle to it
  // must not reach the new thread.
  gate b;
  odr_pthread_t tb;
  ASSERT_EQ(ODR_pthread_create(&tb, nullptr, wait_gate, &b), 0);
  EXPECT_EQ(tb.rec, ta.rec);
  EXPECT_NE(tb.reuse, ta.reuse);
  EXPECT_NE(ODR_pthread_detach(ta), 0);
  EXPECT_EQ(ODR_pthread_detach(tb), 0);
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return b.tid != 0; }));
  SetEvent(b.go);
  ASSERT_TRUE(os_thread_gone(b.tid));  // `b` lives on this stack
}

TEST(OdrWin32Thread, AttributesAreRefused) {
  odr_pthread_attr_t attr{};
  odr_pthread_t tp;
  EXPECT_DEATH(ODR_pthread_create(&tp, &attr, note_tid, nullptr), "0 == 1");
}
