// The stop requests on Windows through their handlers: the console's
// control events and the session's end, each calling the request once and
// never letting the process be ended before the orderly end is done; and
// the request ending the main loop's wait.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "korvane.h"
#include "korvane_stop.h"
#include "korvane_stop_win32.h"
#include "korvane_tunnel_iface.h"
#include "odr.h"
#include "vtc_log.h"
#include "win_test.h"
#include "wsa_double.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> requests;
void count_request(void) { requests++; }

// A thread that runs `fn` and keeps its result.
class runner {
 public:
  explicit runner(std::function<LRESULT()> fn) : fn_(std::move(fn)) {
    h_ = CreateThread(nullptr, 0, entry, this, 0, nullptr);
  }
  ~runner() {
    WaitForSingleObject(h_, INFINITE);
    CloseHandle(h_);
  }
  bool ended(DWORD ms) { return WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }
  LRESULT result() const { return result_; }

 private:
  static DWORD WINAPI entry(void *arg) {
    auto *r = static_cast<runner *>(arg);
    r->result_ = r->fn_();
    return 0;
  }
  std::function<LRESULT()> fn_;
  LRESULT result_ = -1;
  HANDLE h_;
};

void arm() {
  requests = 0;
  korvane_stop_install(count_request);
}

}  // namespace

TEST(StopWin32, CtrlCAndBreakRequestOnceAndKeepTheProcess) {
  for (DWORD ev : {DWORD(CTRL_C_EVENT), DWORD(CTRL_BREAK_EVENT)}) {
    SCOPED_TRACE(ev);
    arm();
    EXPECT_EQ(korvane_stop_console_event(ev), TRUE);
    EXPECT_EQ(requests, 1);
    // A second one while the end runs: taken, and nothing more.
    EXPECT_EQ(korvane_stop_console_event(CTRL_C_EVENT), TRUE);
    EXPECT_EQ(korvane_stop_console_event(ev), TRUE);
    EXPECT_EQ(requests, 1);
  }
  EXPECT_EQ(korvane_stop_console_event(7), FALSE);  // not ours
}

TEST(StopWin32, CloseLogoffShutdownWaitForTheOrderlyEnd) {
  for (DWORD ev : {DWORD(CTRL_CLOSE_EVENT), DWORD(CTRL_LOGOFF_EVENT),
                   DWORD(CTRL_SHUTDOWN_EVENT)}) {
    SCOPED_TRACE(ev);
    arm();
    runner r([ev] { return LRESULT(korvane_stop_console_event(ev)); });
    ASSERT_TRUE(kor_wintest::wait_until(5s, [] { return requests == 1; }));
    // Held while the end runs (the system would end the process on return),
    // and a Ctrl-C meanwhile changes nothing.
    EXPECT_FALSE(r.ended(200));
    EXPECT_EQ(korvane_stop_console_event(CTRL_C_EVENT), TRUE);
    EXPECT_EQ(requests, 1);
    korvane_stop_done();
    EXPECT_TRUE(r.ended(5000));
    EXPECT_EQ(r.result(), TRUE);
  }
  // An end that does not come is not waited for past the system's limit.
  const DWORD saved = korvane_stop_end_wait_ms;
  korvane_stop_end_wait_ms = 100;
  arm();
  runner r([] { return LRESULT(korvane_stop_console_event(CTRL_CLOSE_EVENT)); });
  EXPECT_TRUE(r.ended(5000));
  EXPECT_EQ(r.result(), TRUE);
  EXPECT_EQ(requests, 1);
  korvane_stop_end_wait_ms = saved;
}

// The request ends the main loop's wait when it comes, not at the wait's
// time-out; a new run's install arms the wait afresh.
TEST(StopWin32, RequestEndsTheLoopsWait) {
  ODR_libinit();
  vtc_loginit();
  struct vtc_handle *saved = band_vl;
  band_vl = vtc_logopen("band", nullptr);
  kor::unique_socket udp{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_NE(udp.get(), ODR_BAD_SOCKET);
  {
    arm();
    kor_wintest::wsa_double wsa;
    wsa.on_wait = [] { korvane_stop_request(); };  // as the service's handler, meanwhile
    EXPECT_EQ(korvane_tunnel_iface_wait(ODR_BAD_SOCKET, udp.get(), 20000), 0);
    EXPECT_EQ(requests, 1);
    ASSERT_EQ(wsa.waits().size(), 1u);
    EXPECT_NE(wsa.waits()[0].result, DWORD(WAIT_TIMEOUT));
  }
  arm();
  kor_wintest::wsa_double wsa;
  EXPECT_EQ(korvane_tunnel_iface_wait(ODR_BAD_SOCKET, udp.get(), 20), 0);
  ASSERT_EQ(wsa.waits().size(), 1u);
  EXPECT_EQ(wsa.waits()[0].result, DWORD(WAIT_TIMEOUT));
  korvane_tunnel_iface_close();
  vtc_logclose(band_vl);
  band_vl = saved;
}

// With user32 loaded the console gets no logoff or shutdown event; the
// hidden window gets the session's end instead. Its procedure directly, and
// the window itself where the system can make one (wine without a desktop
// cannot).
TEST(StopWin32, SessionEndThroughTheWindow) {
  struct Case {
    const char *name;
    bool window;
    std::function<LRESULT(UINT, WPARAM)> send;
  };
  const Case cases[] = {
      {"procedure", false, [](UINT m, WPARAM w) { return korvane_stop_window_proc(nullptr, m, w, 0); }},
      {"window", true,
       [](UINT m, WPARAM w) { return SendMessageW(korvane_stop_window(0), m, w, 0); }},
  };
  arm();
  const bool have_window = korvane_stop_window(10000) != nullptr;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.window && !have_window) continue;
    arm();
    EXPECT_EQ(c.send(WM_QUERYENDSESSION, 0), TRUE);
    EXPECT_EQ(c.send(WM_ENDSESSION, FALSE), 0);  // another program said no
    EXPECT_EQ(requests, 0);
    runner r([&c] { return c.send(WM_ENDSESSION, TRUE); });
    ASSERT_TRUE(kor_wintest::wait_until(5s, [] { return requests == 1; }));
    EXPECT_FALSE(r.ended(200));
    korvane_stop_done();
    EXPECT_TRUE(r.ended(5000));
    EXPECT_EQ(r.result(), 0);
    EXPECT_EQ(requests, 1);
  }
  if (!have_window) GTEST_SKIP() << "no window here: only its procedure was tested";
}
