// Replacing the band file whole, and the local address list, on Windows.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "korvane_ifaddrs_list.h"
#include "korvane_replace_file.h"
#include "korvane_wintun.h"
#include "win_test.h"

namespace {

int count_entries(const std::wstring &dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  int n = 0;
  if (h == INVALID_HANDLE_VALUE) return 0;
  do {
    if (wcscmp(fd.cFileName, L".") != 0 && wcscmp(fd.cFileName, L"..") != 0) n++;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return n;
}

}  // namespace

TEST(ReplaceFileWin32, NewOldAndFailures) {
  kor_wintest::temp_dir tmp;
  const std::string path = tmp.path() + "/band_\xc3\xa9.json";  // mixed separators, UTF-8
  const std::wstring wpath = tmp.wpath() + L"\\band_\u00e9.json";
  int err = -1;
  bool opening = true;
  ASSERT_EQ(kor_win32_replace_file(path.c_str(), "{\"a\": 1}", 8, true, &err, &opening), 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(kor_wintest::read_file(wpath), "{\"a\": 1}");
  ASSERT_EQ(kor_win32_replace_file(path.c_str(), "{}", 2, false, &err, &opening), 0);
  EXPECT_EQ(kor_wintest::read_file(wpath), "{}");
  EXPECT_EQ(count_entries(tmp.wpath()), 1);  // no temporary file left

  // No directory to write in: the temporary file cannot be made.
  EXPECT_EQ(kor_win32_replace_file((tmp.path() + "\\missing\\f.json").c_str(), "x", 1, true,
                                   &err, &opening),
            -1);
  EXPECT_TRUE(opening);
  EXPECT_EQ(err, int(ERROR_PATH_NOT_FOUND));
  // A directory where the file should be: the move fails, the old stays.
  CreateDirectoryW((tmp.wpath() + L"\\dir.json").c_str(), nullptr);
  EXPECT_EQ(kor_win32_replace_file((tmp.path() + "\\dir.json").c_str(), "x", 1, true, &err,
                                   &opening),
            -1);
  EXPECT_FALSE(opening);
  EXPECT_NE(err, 0);
  EXPECT_EQ(count_entries(tmp.wpath()), 2);
  EXPECT_EQ(kor_win32_replace_file("bad\xff", "x", 1, true, &err, &opening), -1);
}

// Another program holding the old file open without sharing (a scanner,
// a backup): a durable replacement waits for it briefly, then gives up with
// the old content in place and no temporary file left.
TEST(ReplaceFileWin32, WaitsBrieflyForAHolder) {
  kor_wintest::temp_dir tmp;
  const std::wstring wpath = tmp.wpath() + L"\\conf_x.json";
  const std::string path = tmp.path() + "\\conf_x.json";
  kor_wintest::write_file(wpath, "old");
  int err = 0;
  bool opening = true;
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released after 300 ms" : "held throughout");
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread holder;
    if (released) {
      holder = std::thread([h] {
        Sleep(300);
        CloseHandle(h);
      });
    }
    const int r = kor_win32_replace_file(path.c_str(), "new", 3, true, &err, &opening);
    if (released) {
      holder.join();
      EXPECT_EQ(r, 0) << err;
      EXPECT_EQ(kor_wintest::read_file(wpath), "new");
      kor_wintest::write_file(wpath, "old");
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_FALSE(opening);
      EXPECT_TRUE(err == int(ERROR_SHARING_VIOLATION) || err == int(ERROR_ACCESS_DENIED)) << err;
      CloseHandle(h);
      EXPECT_EQ(kor_wintest::read_file(wpath), "old");
    }
    EXPECT_EQ(count_entries(tmp.wpath()), 1);
  }
}

// A view (not durable) that meets a holder is not waited for: the call
// says so at once and leaves the old file, and the next write tries again.
// The C runtime's fopen, which the status reader used, shares for reading
// and writing but not for deleting, and so holds off every replacement;
// kor_win32_open_shared shares all three.
TEST(ReplaceFileWin32, ViewSkipsAHolderAndSharedReadersHoldNothingOff) {
  kor_wintest::temp_dir tmp;
  const std::wstring wpath = tmp.wpath() + L"\\status_x.json";
  const std::string path = tmp.path() + "\\status_x.json";
  kor_wintest::write_file(wpath, "old");
  int err = 0;
  bool opening = true;
  FILE *held = _wfopen(wpath.c_str(), L"rb");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(kor_win32_replace_file(path.c_str(), "new", 3, false, &err, &opening),
            KOR_REPLACE_BUSY);
  fclose(held);
  EXPECT_FALSE(opening);
  EXPECT_EQ(kor_wintest::read_file(wpath), "old");
  EXPECT_EQ(count_entries(tmp.wpath()), 1);

  // A reader that shares deleting: Windows 10 renames over it (it keeps
  // the old file); wine refuses a rename over any open file, so there the
  // write is skipped as for any holder. Either way nothing waits and the
  // reader reads whole what it opened.
  HANDLE h = kor_win32_open_shared(path.c_str(), &err);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << err;
  const int r = kor_win32_replace_file(path.c_str(), "new", 3, false, &err, &opening);
  EXPECT_TRUE(r == 0 || r == KOR_REPLACE_BUSY) << r << " " << err;
  char buf[8] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "old");
  CloseHandle(h);
  EXPECT_EQ(count_entries(tmp.wpath()), 1);
  // The next write, with the reader gone, replaces it.
  ASSERT_EQ(kor_win32_replace_file(path.c_str(), "new", 3, false, &err, &opening), 0) << err;
  EXPECT_EQ(kor_wintest::read_file(wpath), "new");
  EXPECT_EQ(kor_win32_open_shared((tmp.path() + "\\none.json").c_str(), &err),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(err, int(ERROR_FILE_NOT_FOUND));
}

// The local IPv4 addresses from the system's adapter list, read with a
// buffer sized by the system's first answer: loopback is never one of them.
TEST(IfaddrsWin32, ListsIpv4UnicastAddresses) {
  std::vector<uint32_t> addrs = {1, 2, 3};  // replaced, not appended to
  ASSERT_EQ(cnf_local_ipv4_addrs(&addrs), 0);
  for (uint32_t a : addrs) {
    EXPECT_NE(a, 0u);
    EXPECT_NE(a & htonl(0xff000000), htonl(0x7f000000)) << std::hex << ntohl(a);
  }
}

// Which adapters count: only those that are up, and not loopback, tunnels
// or korvane's own adapter (found by the GUID it asks for, or its name).
TEST(IfaddrsWin32, OnlyAdaptersThatAreUpAndNotOurs) {
  struct Adapter {
    const char *guid_name;
    const wchar_t *friendly;
    IF_OPER_STATUS status;
    IFTYPE type;
    const char *addr;
    bool counts;
  };
  const Adapter adapters[] = {
      {"{11111111-2222-3333-4444-555555555555}", L"Ethernet", IfOperStatusUp,
       IF_TYPE_ETHERNET_CSMACD, "192.168.7.2", true},
      {"{11111111-2222-3333-4444-666666666666}", L"Wi-Fi", IfOperStatusDown, IF_TYPE_IEEE80211,
       "10.1.2.3", false},
      {"{11111111-2222-3333-4444-777777777777}", L"Loopback Pseudo-Interface 1", IfOperStatusUp,
       IF_TYPE_SOFTWARE_LOOPBACK, "127.0.0.1", false},
      {"{6F1C3E2A-8B4D-4F57-9A0E-3D2B7C915E48}", L"Korvane 2", IfOperStatusUp,
       IF_TYPE_PROP_VIRTUAL, "10.202.0.1", false},  // our GUID, either case
      {"{11111111-2222-3333-4444-888888888888}", L"Korvane", IfOperStatusUp,
       IF_TYPE_PROP_VIRTUAL, "10.202.0.9", false},  // our adapter's name
      {"{11111111-2222-3333-4444-999999999999}", L"Teredo", IfOperStatusUp, IF_TYPE_TUNNEL,
       "10.9.9.9", false},
      {"{11111111-2222-3333-4444-aaaaaaaaaaaa}", L"Ethernet 2", IfOperStatusUp,
       IF_TYPE_ETHERNET_CSMACD, "172.16.0.4", true},
  };
  const size_t n = sizeof adapters / sizeof adapters[0];
  std::vector<IP_ADAPTER_ADDRESSES> list(n);
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> uni(n);
  std::vector<sockaddr_in> sa(n);
  std::vector<std::wstring> names(n);
  for (size_t i = 0; i < n; i++) {
    IP_ADAPTER_ADDRESSES &a = list[i];
    memset(&a, 0, sizeof a);
    a.Length = sizeof a;
    a.AdapterName = const_cast<char *>(adapters[i].guid_name);
    names[i] = adapters[i].friendly;
    a.FriendlyName = names[i].data();
    a.OperStatus = adapters[i].status;
    a.IfType = adapters[i].type;
    memset(&sa[i], 0, sizeof sa[i]);
    sa[i].sin_family = AF_INET;
    sa[i].sin_addr.s_addr = inet_addr(adapters[i].addr);
    memset(&uni[i], 0, sizeof uni[i]);
    uni[i].Address.lpSockaddr = reinterpret_cast<sockaddr *>(&sa[i]);
    uni[i].Address.iSockaddrLength = sizeof sa[i];
    a.FirstUnicastAddress = &uni[i];
    a.Next = i + 1 < n ? &list[i + 1] : nullptr;
  }
  std::vector<uint32_t> got;
  cnf_win32_collect_addrs(list.data(), &got);
  std::vector<uint32_t> want;
  for (const Adapter &a : adapters)
    if (a.counts) want.push_back(inet_addr(a.addr));
  EXPECT_EQ(got, want);
}
