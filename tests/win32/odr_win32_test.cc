// The OS layer on Windows: clocks, files and directories, error texts,
// sockets and the text conversions at the system border.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <io.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "kor_test.h"
#include "odr.h"
#include "odr_int.h"
#include "odr_win32.h"
#include "vsock.h"
#include "vtc_log.h"
#include "win_test.h"

using kor_wintest::temp_dir;
using namespace std::chrono_literals;

namespace {

// A log handle whose records go to a file the test reads back.
struct captured_log {
  // Handed to the calls under test as their log; the destructor closes it before the stream it
  // writes to, so the handle never points at a closed file.
  struct vtc_handle *vl;
  FILE *fp;
  captured_log() {
    // The static's initializer runs once per process however many of these objects are made, and
    // it sets up the OS layer before the log.
    static bool once = [] {
      ODR_libinit();
      vtc_loginit();
      return true;
    }();
    (void)once;
    vl = vtc_logopen("odr", nullptr);
    fp = tmpfile();
    // From here the handle's records go to the temporary file instead of wherever `vtc_logopen`
    // pointed them, which is what lets text() read them back.
    vl->fp = fp;
  }
  ~captured_log() {
    vtc_logclose(vl);
    fclose(fp);
  }
  std::string text() { return kor_test::read_stream(fp); }
};

// The invalid value has all bits set, the directory bit included, so it must be ruled out first or
// a missing path would pass as a directory.
bool is_dir(const std::wstring &p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The fatal assertion reports on standard output; death tests read errors.
#define KOR_WIN_EXPECT_FATAL(stmt, re) \
  EXPECT_DEATH(                        \
      {                                \
        fflush(stdout);                \
        _dup2(2, 1);                   \
        stmt;                          \
      },                               \
      re)

// Joins both fields into one count so that two readings can be compared and subtracted across a
// change of second: {1, 999999999} and {2, 0} come out 1 ns apart.
int64_t ns(const odr_timespec &t) { return t.tv_sec * 1000000000 + t.tv_nsec; }

}  // namespace

TEST(OdrWin32Clock, Identifiers) {
  odr_timespec a{}, b{}, r{};
  ASSERT_EQ(ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &a), 0);
  ASSERT_EQ(ODR_clock_gettime(ODR_CLOCK_MONOTONIC_RAW, &b), 0);
  EXPECT_GE(ns(b), ns(a));  // 4 reads the same clock as 1
  EXPECT_LT(b.tv_nsec, 1000000000);
  ASSERT_EQ(ODR_clock_gettime(ODR_CLOCK_REALTIME, &r), 0);
  // The two clocks are read one after the other and time() gives whole seconds, hence the
  // tolerance of two seconds.
  EXPECT_NEAR(double(r.tv_sec), double(time(nullptr)), 2.0);
  EXPECT_LT(r.tv_nsec, 1000000000);
  EXPECT_EQ(r.tv_nsec % 100, 0);  // 100 ns units
  odr_timeval tv{};
  ASSERT_EQ(ODR_gettimeofday(&tv, nullptr), 0);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_NEAR(ODR_real(), double(tv.tv_sec), 2.0);
  // Clock id 3 is not accepted: the call ends the process with a failed assertion instead of
  // returning an error.
  KOR_WIN_EXPECT_FATAL(ODR_clock_gettime(3, &a), "0 == 1");
  KOR_WIN_EXPECT_FATAL(ODR_gettimeofday(&tv, &tv), "tz == NULL");
}

TEST(OdrWin32Clock, TicksAreTenMilliseconds) {
  // Ticks follow the system's millisecond counter: over 300 ms of the
  // performance counter they move by about 30.
  odr_timespec t0{}, t1{};
  ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &t0);
  const uint64_t k0 = ODR_ticks();
  // The predicate itself refreshes `t1`, so the loop ends on the performance counter's measure of
  // 300 ms; the 2 s only bound the wait.
  kor_wintest::wait_until(2s, [&] {
    ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &t1);
    return ns(t1) - ns(t0) >= 300000000;
  });
  const uint64_t k1 = ODR_ticks();
  // 300 ms are 30 ticks of 10 ms. The lower bound leaves room for the coarse steps of the system's
  // millisecond counter, the upper one for a late wake-up after the 300 ms.
  EXPECT_GE(k1 - k0, 27u);
  EXPECT_LE(k1 - k0, 40u);
}

TEST(OdrWin32Clock, StrftimeSpellsOutT) {
  // The expected text is 29 characters, so with its terminator it fills this buffer exactly.
  char buf[30];
  ODR_strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", 1734746823.9);
  // The fraction is cut, not rounded: 1734746823.9 still gives second 03.
  EXPECT_STREQ(buf, "Sat, 21 Dec 2024 02:07:03 GMT");
}

TEST(OdrWin32Files, MkdirPWithMixedSeparators) {
  temp_dir tmp;
  const std::string deep = tmp.path() + "\\a/b\\c/enroll";
  ASSERT_EQ(ODR_mkdir_p(deep.c_str()), 0);
  // The check goes through the wide API with a path spelled separately, so a wrong UTF-8
  // conversion in `ODR_mkdir_p` cannot hide itself.
  EXPECT_TRUE(is_dir(tmp.wpath() + L"\\a\\b\\c\\enroll"));
  EXPECT_EQ(ODR_mkdir_p(deep.c_str()), 0);  // exists already
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "/x/y/").c_str()), 0);  // trailing separator
  EXPECT_TRUE(is_dir(tmp.wpath() + L"\\x\\y"));
  // A user name with letters outside ASCII: the UTF-8 path names them.
  const std::string utf8 = tmp.path() + "\\J\xc3\xbcrgen \xce\xa9/Korvane";
  ASSERT_EQ(ODR_mkdir_p(utf8.c_str()), 0);
  EXPECT_TRUE(is_dir(tmp.wpath() + L"\\J\u00fcrgen \u03a9\\Korvane"));
  EXPECT_EQ(ODR_access(utf8.c_str(), 0), 0);
  // Something in the way, text that is not UTF-8, a path too long to hold.
  kor_wintest::write_file(tmp.wpath() + L"\\file", "x");
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "\\file\\sub").c_str()), -1);
  // An existing last component is a success only when it is a directory, as with the repeated call
  // above; a plain file there is an error.
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "\\file").c_str()), -1);
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "\\bad\xff").c_str()), -1);
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "\\" + std::string(300, 'd')).c_str()), -1);
  // Belongs to the call just before it: a single component of 300 characters, beyond what MAX_PATH
  // (260) allows. Another call in between could change errno.
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// A data folder on a share, or named with the \\?\ prefix: the walk
// starts after the root, whose server, share or prefix are no folders.
TEST(OdrWin32Files, MkdirPRoots) {
  struct Case {
    const char *path;
    // Length in bytes of the leading part that the walk must not try to create. "\\server\share\"
    // is 2 + 6 + 1 + 5 + 1 = 15, and 14 when no separator follows the share.
    size_t want;
  };
  static const Case kCases[] = {
      {"C:\\Users\\a", 3},
      {"c:", 2},
      {"C:rel\\a", 2},
      {"\\Users\\a", 1},
      {"rel\\a", 0},
      {"", 0},
      {"\\\\server\\share\\Roaming\\a", 15},
      {"\\\\server\\share", 14},
      {"\\\\server", 8},
      {"\\\\?\\C:\\Users\\a", 7},
      {"\\\\?\\C:", 6},
      {"\\\\?\\UNC\\server\\share\\Roaming", 21},
      {"\\\\?\\unc\\server\\share", 20},
      {"\\\\.\\C:\\x", 7},
      {"\\\\?\\Volume{0b1c2d3e-4f50-11e0-a1b2-806e6f6e6963}\\x", 49},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(odr_path_root_len(c.path), c.want);
  }

  // The data folder as the shell might give it: its plain form is kept.
  const struct {
    // The prefix is dropped only where an ordinary spelling exists, that is for a drive letter or
    // a UNC share, whose "\\?\UNC\" becomes "\\". A volume GUID path and the bare prefix have none
    // and stay as they are.
    const char *path, *want;
  } kPlain[] = {
      {"\\\\?\\C:\\Users\\a\\AppData\\Roaming", "C:\\Users\\a\\AppData\\Roaming"},
      {"\\\\?\\UNC\\server\\share\\Roaming", "\\\\server\\share\\Roaming"},
      {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
      {"\\\\?\\Volume{0b1c2d3e-4f50-11e0-a1b2-806e6f6e6963}\\x",
       "\\\\?\\Volume{0b1c2d3e-4f50-11e0-a1b2-806e6f6e6963}\\x"},
      {"\\\\server\\share\\Roaming", "\\\\server\\share\\Roaming"},
      {"C:\\Users", "C:\\Users"},
      {"\\\\?\\", "\\\\?\\"},
  };
  for (const auto &c : kPlain) {
    SCOPED_TRACE(c.path);
    // `odr_plain_path` rewrites its argument in place, so each case works on a copy.
    std::string p = c.path;
    odr_plain_path(&p);
    EXPECT_EQ(p, c.want);
  }

  // Through the system: the prefixed form of a temporary folder, with
  // either separator after the prefix.
  temp_dir tmp;
  // Windows does not turn "/" into "\" in a path with this prefix, so the function has to deal
  // with the mixed separators itself for this to work.
  const std::string deep = "\\\\?\\" + tmp.path() + "\\p/q\\enroll";
  ASSERT_EQ(ODR_mkdir_p(deep.c_str()), 0) << deep;
  EXPECT_TRUE(is_dir(tmp.wpath() + L"\\p\\q\\enroll"));
  EXPECT_EQ(ODR_mkdir_p(deep.c_str()), 0);
}

TEST(OdrWin32Files, AccessAndRemove) {
  temp_dir tmp;
  const std::string f = tmp.path() + "\\f\xc3\xa9";
  EXPECT_EQ(ODR_access(f.c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  kor_wintest::write_file(tmp.wpath() + L"\\f\u00e9", "1");
  EXPECT_EQ(ODR_access(f.c_str(), 0), 0);
  EXPECT_EQ(ODR_remove(f.c_str()), 0);
  // The first removal took the file away, so a second one must report failure instead of passing
  // silently.
  EXPECT_EQ(ODR_remove(f.c_str()), -1);
  // Mode 0 asks only whether the path exists. Mode 4 is not answered with -1 but ends the process
  // through an assertion.
  KOR_WIN_EXPECT_FATAL(ODR_access(f.c_str(), 4), "0 == 1");
}

TEST(OdrWin32Files, TraversalWalksAndStops) {
  captured_log log;
  temp_dir tmp;
  std::set<std::string> seen;
  // Without captures the lambda converts to a plain function pointer; its state travels through
  // `arg`, the last argument of the traversal. Returning 0 asks for the next entry.
  auto collect = [](struct vtc_handle *, const char *name, void *arg) -> int {
    static_cast<std::set<std::string> *>(arg)->insert(name);
    return 0;
  };
  EXPECT_EQ(ODR_traversal_dir(log.vl, tmp.path().c_str(), collect, &seen), 0);
  // Even an empty directory has the entries "." and ".." on Windows, and the callback must not see
  // them.
  EXPECT_TRUE(seen.empty());
  kor_wintest::write_file(tmp.wpath() + L"\\band_1.json", "{}");
  kor_wintest::write_file(tmp.wpath() + L"\\band_\u00e9.json", "{}");
  CreateDirectoryW((tmp.wpath() + L"\\sub").c_str(), nullptr);
  EXPECT_EQ(ODR_traversal_dir(log.vl, tmp.path().c_str(), collect, &seen), 0);
  // Names arrive without their directory and in UTF-8, and subdirectories are reported like files.
  // The set makes the comparison independent of the order in which the system lists them.
  EXPECT_EQ(seen, (std::set<std::string>{"band_1.json", "band_\xc3\xa9.json", "sub"}));

  int calls = 0;
  auto stop = [](struct vtc_handle *, const char *, void *arg) -> int {
    ++*static_cast<int *>(arg);
    return 1;
  };
  // A non-zero result from the callback ends the walk early but is no error: the return value is
  // still 0, and only one of the three entries is visited.
  EXPECT_EQ(ODR_traversal_dir(log.vl, tmp.path().c_str(), stop, &calls), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(ODR_traversal_dir(log.vl, (tmp.path() + "\\missing").c_str(), stop, &calls), -1);
  EXPECT_EQ(calls, 1);
  // The 3 is the system's code for a path that was not found. A directory that cannot be opened is
  // logged, and the callback is not called for it.
  EXPECT_NE(log.text().find("odr  [ERROR] BANDEC_XXXXX: FindFirstFileA() failed: 3\n"),
            std::string::npos)
      << log.text();
}

TEST(OdrWin32, DataFolder) {
  captured_log log;  // runs ODR_libinit
  const std::string appdata = ODR_appdata();
  ASSERT_GE(appdata.size(), 3u);
  EXPECT_EQ(appdata[1], ':');
  EXPECT_EQ(std::string(ODR_datadir()), appdata + "\\Pelgrin Networks\\Korvane");
}

TEST(OdrWin32, ErrorTexts) {
  // Shared code passes errno values (the C runtime's texts) and socket
  // codes (the system's); Windows code formats system codes on its own,
  // as they overlap the errno values.
  const std::string system_2 = odr_win32_strerror(ERROR_FILE_NOT_FOUND);
  EXPECT_GT(system_2.size(), 4u);
  EXPECT_EQ(system_2.substr(system_2.size() - 2), "\r\n");  // the system's own, with its line end
  // 38 is ENAMETOOLONG in the C runtime and ERROR_HANDLE_EOF to the system, so this text shows
  // below which of the two tables `ODR_strerror` consulted.
  const std::string system_38 = odr_win32_strerror(ERROR_HANDLE_EOF);
  const struct {
    int code;
    std::string want;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},  // 13 is ERROR_INVALID_DATA to the system
      {EINVAL, "Invalid argument"},
      {ENAMETOOLONG, strerror(ENAMETOOLONG)},
      {WSAECONNRESET, odr_win32_strerror(WSAECONNRESET)},
      {int(ERROR_NOT_FOUND), odr_win32_strerror(ERROR_NOT_FOUND)},  // no errno value
      {0x3fffffff, "Unknown error 1073741823"},
  };
  for (const auto &c : cases) EXPECT_EQ(std::string(ODR_strerror(c.code)), c.want) << c.code;
  EXPECT_NE(std::string(ODR_strerror(ENAMETOOLONG)), system_38);
  // The table above compares this code's text with that of `odr_win32_strerror`, which would also
  // match if both fell back to "Unknown error"; this rules that out.
  EXPECT_EQ(std::string(ODR_strerror(WSAECONNRESET)).find("Unknown error"), std::string::npos);
  EXPECT_EQ(std::string(odr_win32_strerror(0x3fffffff)), "Unknown error 1073741823");

  // A failed file call of this layer, as the configuration manager reports it.
  temp_dir tmp;
  EXPECT_EQ(ODR_access((tmp.path() + "\\none").c_str(), 0), -1);
  EXPECT_EQ(ODR_errno(), ENOENT);
  EXPECT_EQ(std::string(ODR_strerror(ODR_errno())), "No such file or directory");
  EXPECT_EQ(ODR_mkdir_p((tmp.path() + "\\" + std::string(300, 'd')).c_str()), -1);
  EXPECT_EQ(std::string(ODR_strerror(ODR_errno())), strerror(ENAMETOOLONG));
}

TEST(OdrWin32, NoDataFolderEndsTheStart) {
  // The shell finds no roaming folder for this user (a broken profile).
  odr_appdata_lookup_fn saved = odr_appdata_lookup;
  // The statement runs in a child process, so neither the replaced lookup nor the exit with status
  // 1 reaches the process that runs the other tests.
  EXPECT_EXIT(
      {
        odr_appdata_lookup = [](wchar_t **path) -> long {
          *path = nullptr;
          // A failure HRESULT, "file not found" here; as a signed long it is negative.
          return static_cast<long>(0x80070002);
        };
        ODR_libinit();
      },
      testing::ExitedWithCode(1),
      "No data folder: the roaming application data folder of this user cannot be found");
  EXPECT_EXIT(
      {
        odr_appdata_lookup = [](wchar_t **path) -> long {
          *path = nullptr;
          // The lookup claims success yet yields no path. Start-up has to check the pointer as
          // well as the status, or it would go on with a null folder.
          return 0;
        };
        ODR_libinit();
      },
      testing::ExitedWithCode(1), "No data folder: ");
  odr_appdata_lookup = saved;
}

TEST(OdrWin32, TextConversions) {
  std::wstring w;
  std::string s;
  ASSERT_TRUE(odr_wide("Ger\xc3\xa4t \xf0\x9f\x9b\xb0", &w));
  // The last character lies outside the 16-bit range: four UTF-8 bytes become a surrogate pair of
  // two wchar_t, and the way back must join them into four bytes again.
  EXPECT_EQ(w, L"Ger\u00e4t \U0001F6F0");
  ASSERT_TRUE(odr_utf8(w.c_str(), &s));
  EXPECT_EQ(s, "Ger\xc3\xa4t \xf0\x9f\x9b\xb0");
  EXPECT_FALSE(odr_wide("a\xc3", &w));  // cut sequence
  // `w` still held the earlier text before the failed call, so a failure clears the output and
  // leaves no stale or partial result.
  EXPECT_TRUE(w.empty());
  // C0 AF would be "/" encoded in two bytes instead of one; accepting it would give a separator a
  // second spelling.
  EXPECT_FALSE(odr_wide("\xc0\xaf", &w));  // overlong
  // A high surrogate must be followed by a low one; here "b" follows, so there is no character to
  // encode.
  const wchar_t lone[] = {L'a', wchar_t(0xd800), L'b', 0};
  EXPECT_FALSE(odr_utf8(lone, &s));
  EXPECT_TRUE(s.empty());
  // Empty input succeeds with an empty result. Since a failure empties the output too, only the
  // return value tells the two apart.
  ASSERT_TRUE(odr_utf8(L"", &s));
  EXPECT_EQ(s, "");
}

TEST(OdrWin32, RandomAndStrings) {
  uint8_t a[32] = {}, b[32] = {}, zero[32] = {};
  ODR_random(a, sizeof a);
  ODR_random(b, sizeof b);
  // Thirty-two random bytes are all zero, or equal to another such draw, with a chance of 1 in
  // 2^256, so a match means that the buffer was not filled properly.
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(ODR_strncasecmp("ETag", "etag", 4), 0);
  // The result is the difference of the lower-cased characters at the first mismatch, not merely
  // its sign: "D" counts as "d", which gives -1.
  EXPECT_EQ(ODR_strncasecmp("abc", "abD", 3), 'c' - 'd');
  EXPECT_EQ(ODR_strncasecmp("abc", "abd", 2), 0);
  // The end of the shorter string counts as a smaller character and stops the comparison, although
  // the limit of 5 would allow reading on.
  EXPECT_LT(ODR_strncasecmp("ab", "abc", 5), 0);
  const char *h = "Transfer-Encoding: Chunked";
  // "Transfer-Encoding: " is 19 characters long, so the match begins right after it.
  EXPECT_EQ(ODR_strcasestr(h, "CHUNKED"), h + 19);
  EXPECT_EQ(ODR_strcasestr(h, ""), h);
  EXPECT_EQ(ODR_strcasestr(h, "gzip"), nullptr);
  EXPECT_EQ(ODR_strcasestr("", "a"), nullptr);
  char buf[4];
  // The result is the length of the whole text, "abcdef 12" with 9 characters, although the buffer
  // keeps only 3 and the terminator. A result of at least the buffer's size therefore signals
  // truncation.
  EXPECT_EQ(ODR_snprintf(buf, sizeof buf, "%s %zu", "abcdef", size_t(12)), 9);
  EXPECT_STREQ(buf, "abc");
  char *d = ODR_strdup("x\xc3\xa9");
  EXPECT_STREQ(d, "x\xc3\xa9");
  free(d);
}

namespace {

struct tcp_pair {
  // `a` is the connecting end and `b` the accepted one. The listener is local to the constructor;
  // closing it there leaves the accepted connection open.
  kor::unique_socket a, b;
  tcp_pair() {
    kor::unique_socket l{odr_socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one; getsockname below reads
    // it back for the connect.
    EXPECT_EQ(bind(SOCKET(l.get()), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(SOCKET(l.get()), 1), 0);
    int len = sizeof sa;
    getsockname(SOCKET(l.get()), reinterpret_cast<sockaddr *>(&sa), &len);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    int err = -1, se = -1;
    // One thread is enough: the system completes the handshake into the listener's queue, so the
    // connect returns before accept is called.
    a.reset(VSOCK_connect(addr.c_str(), 5, &err, &se));
    EXPECT_EQ(err, VSS_NO_ERROR);
    b.reset(static_cast<odr_socket_t>(accept(SOCKET(l.get()), nullptr, nullptr)));
  }
};

}  // namespace

TEST(OdrWin32Socket, ReadReportsCloseResetAndTimeout) {
  captured_log log;
  tcp_pair p;
  ASSERT_NE(p.a.get(), ODR_BAD_SOCKET);
  ASSERT_NE(p.b.get(), ODR_BAD_SOCKET);
  char buf[8];
  ASSERT_EQ(odr_send(p.b.get(), "hi", 2, 0), 2);
  EXPECT_EQ(vsock_wait_readable(p.a.get(), 5000), VSOCK_WAIT_READY);
  EXPECT_EQ(ODR_read(log.vl, p.a.get(), buf, sizeof buf), 2);
  // Nothing more to read: the time-out set on the socket ends the wait.
  EXPECT_EQ(vsock_wait_readable(p.a.get(), 20), VSOCK_WAIT_TIMEOUT);
  ASSERT_EQ(odr_set_timeouts(p.a.get(), 50, 50), 0);
  EXPECT_EQ(ODR_read(log.vl, p.a.get(), buf, sizeof buf), -1);
  // `ODR_read` has already written its log record by now, and the receive's own error code must
  // have survived that.
  EXPECT_EQ(ODR_sockerrno(), WSAETIMEDOUT);
  EXPECT_NE(log.text().find("BANDEC_XXXXX: recv(2) error: read -1 error 10060\n"),
            std::string::npos)
      << log.text();
  // Non-blocking: "try again".
  ASSERT_EQ(odr_set_nonblock(p.a.get(), true), 0);
  EXPECT_EQ(recv(SOCKET(p.a.get()), buf, sizeof buf, 0), SOCKET_ERROR);
  EXPECT_TRUE(odr_would_block(ODR_sockerrno()));
  // Blocking mode comes back before the final read; otherwise that read could run ahead of the
  // peer's close and report "try again" instead of 0.
  ASSERT_EQ(odr_set_nonblock(p.a.get(), false), 0);
  // An orderly close reads as 0.
  shutdown(SOCKET(p.b.get()), SD_SEND);
  EXPECT_EQ(ODR_read(log.vl, p.a.get(), buf, sizeof buf), 0);
}

TEST(OdrWin32Socket, ConnectFailuresAndDatagrams) {
  captured_log log;
  // A port nobody listens on.
  kor::unique_socket l{odr_socket(AF_INET, SOCK_STREAM, 0)};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(SOCKET(l.get()), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  int len = sizeof sa;
  getsockname(SOCKET(l.get()), reinterpret_cast<sockaddr *>(&sa), &len);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  for (double tmo : {0.0, 3.0}) {
    int err = -1, se = -1;
    EXPECT_EQ(VSOCK_connect(closed.c_str(), tmo, &err, &se), -1);
    EXPECT_EQ(err, VSS_CONNECT_ERROR) << tmo;
    EXPECT_EQ(se, WSAECONNREFUSED) << tmo;
  }
  int err = -1;
  EXPECT_EQ(VSOCK_connect("[::1", 3, &err, nullptr), -1);
  EXPECT_EQ(err, VSS_INVALID_FORMAT);

  // One datagram to ourselves, with its sender.
  kor::unique_socket u{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(SOCKET(u.get()), reinterpret_cast<sockaddr *>(&ua), sizeof ua), 0);
  len = sizeof ua;
  getsockname(SOCKET(u.get()), reinterpret_cast<sockaddr *>(&ua), &len);
  ASSERT_EQ(odr_sendto(u.get(), "dgram", 5, 0, reinterpret_cast<sockaddr *>(&ua), sizeof ua), 5);
  char buf[16];
  sockaddr_in from{};
  odr_socklen_t flen = sizeof from;
  EXPECT_EQ(ODR_recvfrom(log.vl, u.get(), buf, sizeof buf, 0,
                         reinterpret_cast<sockaddr *>(&from), &flen),
            5);
  EXPECT_EQ(memcmp(buf, "dgram", 5), 0);
  EXPECT_EQ(from.sin_port, ua.sin_port);
  EXPECT_EQ(ODR_recvfrom(log.vl, ODR_BAD_SOCKET, buf, sizeof buf, 0, nullptr, nullptr), -1);
  EXPECT_NE(log.text().find("recvfrom(2) error: read -1 error 10038\n"), std::string::npos)
      << log.text();
}

namespace {

// A receive that first fails with the reset Windows reports for an ICMP
// error, `resets_left` times, then receives.
int resets_left;
// Counts each call, the failed ones and those passed on to the system, so that a test can tell how
// often the wrapper tried.
int fake_calls;
int WINAPI resetting_recvfrom(uintptr_t s, char *buf, int len, int flags, sockaddr *from,
                              int *fromlen) {
  fake_calls++;
  if (resets_left > 0) {
    resets_left--;
    // The real call leaves its error in the thread's last-error slot, and the replacement has to
    // do the same for the caller to find it.
    WSASetLastError(WSAECONNRESET);
    return SOCKET_ERROR;
  }
  return recvfrom(s, buf, len, flags, from, fromlen);
}

// Swaps the receive function for the lifetime of the object. `saved` is initialized before the
// constructor body replaces the pointer, and the destructor restores it even when an ASSERT leaves
// the test early.
struct recvfrom_seam {
  odr_recvfrom_fn saved = odr_recvfrom_call;
  recvfrom_seam() { odr_recvfrom_call = resetting_recvfrom; }
  ~recvfrom_seam() { odr_recvfrom_call = saved; }
};

}  // namespace

TEST(OdrWin32Socket, UdpResetsAreNotFailures) {
  captured_log log;
  kor::unique_socket u{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_NE(u.get(), ODR_BAD_SOCKET);
  EXPECT_EQ(odr_udp_no_resets(u.get()), 0);  // the system takes the option
  sockaddr_in ua{};
  ua.sin_family = AF_INET;
  ua.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(SOCKET(u.get()), reinterpret_cast<sockaddr *>(&ua), sizeof ua), 0);
  int len = sizeof ua;
  getsockname(SOCKET(u.get()), reinterpret_cast<sockaddr *>(&ua), &len);
  tcp_pair p;
  // Both the code and the kind of socket decide: a reset is discounted on a datagram socket, while
  // would-block, or the same reset on a stream, is not.
  EXPECT_TRUE(odr_udp_reset(u.get(), WSAECONNRESET));
  EXPECT_TRUE(odr_udp_reset(u.get(), WSAENETRESET));
  EXPECT_FALSE(odr_udp_reset(u.get(), WSAEWOULDBLOCK));
  EXPECT_FALSE(odr_udp_reset(p.a.get(), WSAECONNRESET));  // a stream's reset is real

  recvfrom_seam seam;
  char buf[16];
  sockaddr_in from{};
  odr_socklen_t flen = sizeof from;
  // A few reports ahead of a datagram: the datagram, quietly.
  ASSERT_EQ(odr_sendto(u.get(), "dgram", 5, 0, reinterpret_cast<sockaddr *>(&ua), sizeof ua), 5);
  resets_left = 3;
  fake_calls = 0;
  EXPECT_EQ(ODR_recvfrom(log.vl, u.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
                         &flen),
            5);
  // Three simulated resets and then the real receive make 4 calls.
  EXPECT_EQ(fake_calls, 4);
  EXPECT_EQ(from.sin_port, ua.sin_port);
  // A flood of them: bounded, "nothing waiting", still quiet.
  resets_left = 100000;
  fake_calls = 0;
  // `u` is a blocking socket with an empty queue, so "would block" cannot come from the system
  // here. The wrapper gives it as its answer after 64 attempts, long before the 100000 resets are
  // used up.
  EXPECT_EQ(ODR_recvfrom(log.vl, u.get(), buf, sizeof buf, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(odr_would_block(ODR_sockerrno()));
  EXPECT_EQ(fake_calls, 64);
  EXPECT_EQ(log.text(), "");
  // On a stream it is a failure, with its warning.
  resets_left = 1;
  // The stream's first reset is returned at once. A retry would reach the real recvfrom and wait
  // on a connection where nothing was sent.
  EXPECT_EQ(ODR_recvfrom(log.vl, p.a.get(), buf, sizeof buf, 0, nullptr, nullptr), -1);
  EXPECT_EQ(ODR_sockerrno(), WSAECONNRESET);
  EXPECT_NE(log.text().find("BANDEC_XXXXX: recvfrom(2) error: read -1 error 10054\n"),
            std::string::npos)
      << log.text();
}

// This process exists; one that has ended does not, nor a pid <= 0.
// The tunnel's UDP port is bound exclusively: the option is set before the
// bind, and another socket cannot bind the port even asking to share it.
// (Under wine the second bind fails without the option too, by the host's
// rule that both sockets must ask; Windows lets the second one in.)
TEST(OdrWin32Socket, ExclusiveBind) {
  captured_log log;  // runs ODR_libinit
  kor::unique_socket a{odr_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  ASSERT_EQ(odr_set_exclusive(a.get()), 0) << ODR_sockerrno();
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(SOCKET(a.get()), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
  int on = 0, ol = sizeof on;
  ASSERT_EQ(getsockopt(SOCKET(a.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<char *>(&on), &ol),
            0);
  EXPECT_NE(on, 0);
  int len = sizeof sin;
  ASSERT_EQ(getsockname(SOCKET(a.get()), reinterpret_cast<sockaddr *>(&sin), &len), 0);
  kor::unique_socket b{odr_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)};
  const int one = 1;
  ASSERT_EQ(setsockopt(SOCKET(b.get()), SOL_SOCKET, SO_REUSEADDR,
                       reinterpret_cast<const char *>(&one), sizeof one),
            0);
  EXPECT_EQ(bind(SOCKET(b.get()), reinterpret_cast<sockaddr *>(&sin), sizeof sin), SOCKET_ERROR);
}

// This process exists; one that has ended does not, nor a pid <= 0.
TEST(OdrWin32Process, Alive) {
  EXPECT_EQ(ODR_getpid(), int(GetCurrentProcessId()));
  EXPECT_TRUE(ODR_process_alive(ODR_getpid()));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so this must be an array and not a string
  // literal.
  wchar_t cmd[] = L"cmd.exe /c exit 0";
  if (CreateProcessW(nullptr, cmd, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    WaitForSingleObject(pi.hProcess, 10000);
    const int pid = int(pi.dwProcessId);
    CloseHandle(pi.hThread);
    // An open handle keeps the ended process's object and its id in existence, so both handles are
    // closed before the id is looked up.
    CloseHandle(pi.hProcess);
    EXPECT_FALSE(ODR_process_alive(pid));
  }
  EXPECT_FALSE(ODR_process_alive(0));
  EXPECT_FALSE(ODR_process_alive(-1));
}
