// vsock_netns_test.cc: the connect time-out, against a port that drops
// SYNs inside a network namespace made for the test.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "kor_test.h"
#include "vsock.h"

namespace {

TEST(VsockConnectNetns, TimesOutOnDroppedSyn) {
  if (!kor_test::is_root() || !kor_test::have_program("ip") || !kor_test::have_program("nft"))
    GTEST_SKIP() << "needs root, ip and nft";
  kor_test::netns ns("vsock");
  ASSERT_EQ(ns.exec("nft add table inet kt && "
                    "nft add chain inet kt in \"{ type filter hook input priority 0; }\" && "
                    "nft add rule inet kt in tcp dport 9 tcp flags syn drop"),
            0);
  // A namespace belongs to a thread: only this one enters it.
  int fd_ret = 0, err = -1, se = -1;
  bool entered = false;
  std::thread t([&] {
    entered = ns.enter();
    if (!entered) return;
    fd_ret = int(VSOCK_connect("127.0.0.1:9", 1.0, &err, &se));
  });
  t.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(fd_ret, -1);
  EXPECT_EQ(err, VSS_SELECT_TIMEOUT);
  EXPECT_EQ(se, 0);
}

}  // namespace
