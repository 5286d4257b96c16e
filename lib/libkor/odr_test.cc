/*
 * Exercises the OS layer through its public calls on a live POSIX system: folders are made and
 * walked under a temporary directory, clocks are compared with one another, one end of a socket
 * pair is closed, and a child is forked and reaped. The tests can run in any order, since the only
 * state they share is the log handle from odr_test_log. The death tests match the text of failed
 * assertions, so rewording an assertion macro or its condition breaks them.
 */
#include "odr.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "kor_test.h"
#include "vtc_log.h"

namespace {

// The static local runs its initializer once, on the first call, so vtc_loginit comes before
// vtc_logopen whichever test runs first.
struct vtc_handle *odr_test_log() {
  static struct vtc_handle *vl = [] {
    vtc_loginit();
    return vtc_logopen("odr", nullptr);
  }();
  return vl;
}

}  // namespace

TEST(OdrMkdirP, CreatesEveryLevelPrivately) {
  kor_test::temp_dir tmp;
  // A backslash is a legal name character on POSIX, so the stat below proves that it was taken as
  // a separator and not kept in a folder called "a\b".
  const std::string deep = tmp / "a\\b/c/enroll";  // mixed separators
  ASSERT_EQ(ODR_mkdir_p(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat((tmp / "a/b/c/enroll").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ODR_mkdir_p(deep.c_str()), 0);               // exists already
  EXPECT_EQ(ODR_mkdir_p((tmp / "x/y/").c_str()), 0);     // trailing separator
  kor_test::write_file(tmp / "file", "x");
  EXPECT_EQ(ODR_mkdir_p((tmp / "file/sub").c_str()), -1);
  // mkdir reports EEXIST here, and only the check of what exists tells a file from a folder.
  EXPECT_EQ(ODR_mkdir_p((tmp / "file").c_str()), -1);    // a file is no directory
}

TEST(OdrTraversalDir, WalksAndStops) {
  kor_test::temp_dir tmp;
  std::set<std::string> seen;
  // The lambda captures nothing; the set reaches it through the untyped arg.
  auto collect = [](struct vtc_handle *, const char *name, void *arg) -> int {
    static_cast<std::set<std::string> *>(arg)->insert(name);
    return 0;
  };
  EXPECT_EQ(ODR_traversal_dir(odr_test_log(), tmp.path().c_str(), collect, &seen), 0);
  EXPECT_TRUE(seen.empty());
  kor_test::write_file(tmp / "band_1.json", "{}");
  ODR_mkdir_p((tmp / "sub").c_str());
  EXPECT_EQ(ODR_traversal_dir(odr_test_log(), tmp.path().c_str(), collect, &seen), 0);
  EXPECT_EQ(seen, (std::set<std::string>{"band_1.json", "sub"}));

  // The folder holds two entries by now, so a count of one shows that a non-zero result ends the
  // walk. A stopped walk still returns 0.
  int calls = 0;
  auto stop = [](struct vtc_handle *, const char *, void *arg) -> int {
    ++*static_cast<int *>(arg);
    return 1;
  };
  EXPECT_EQ(ODR_traversal_dir(odr_test_log(), tmp.path().c_str(), stop, &calls), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ODR_traversal_dir(odr_test_log(), (tmp / "missing").c_str(), stop, &calls), -1);
}

TEST(OdrFiles, AccessAndRemove) {
  kor_test::temp_dir tmp;
  const std::string f = tmp / "f";
  EXPECT_EQ(ODR_access(f.c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  kor_test::write_file(f, "1");
  EXPECT_EQ(ODR_access(f.c_str(), 0), 0);
  EXPECT_EQ(ODR_remove(f.c_str()), 0);
  EXPECT_EQ(ODR_remove(f.c_str()), -1);
}

TEST(OdrClock, TicksAndRealtime) {
  struct odr_timespec a, b;
  ASSERT_EQ(ODR_clock_gettime(ODR_CLOCK_MONOTONIC, &a), 0);
  ASSERT_EQ(ODR_clock_gettime(ODR_CLOCK_MONOTONIC_RAW, &b), 0);
  // Both ids read the same clock on POSIX, which is why the two results can be compared.
  EXPECT_GE(b.tv_sec * 1000000000 + b.tv_nsec, a.tv_sec * 1000000000 + a.tv_nsec);
  // Ticks are the monotonic milliseconds divided by ten.
  const uint64_t t = ODR_ticks();
  // b was read before the ticks, so its tick count cannot be larger; the 100 ticks allowed below
  // are one second of delay.
  const uint64_t ms = static_cast<uint64_t>(b.tv_sec) * 1000 + static_cast<uint64_t>(b.tv_nsec) / 1000000;
  EXPECT_LE(ms / 10, t);
  EXPECT_LT(t - ms / 10, 100u);
  struct odr_timeval tv;
  ASSERT_EQ(ODR_gettimeofday(&tv, nullptr), 0);
  EXPECT_GT(tv.tv_sec, 1700000000);
  EXPECT_LT(tv.tv_usec, 1000000);
  EXPECT_NEAR(ODR_real(), static_cast<double>(tv.tv_sec), 2.0);
  char buf[30];
  // The fraction must be cut off: rounding .9 up would print 02:07:04.
  ODR_strftime(buf, sizeof buf, "%a, %d %b %Y %T GMT", 1734746823.9);
  EXPECT_STREQ(buf, "Sat, 21 Dec 2024 02:07:03 GMT");
}

TEST(OdrSocket, ReadReportsCloseAndReset) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  char buf[8];
  ASSERT_EQ(odr_send(sv[1], "hi", 2, 0), 2);
  EXPECT_EQ(ODR_read(odr_test_log(), sv[0], buf, sizeof buf), 2);
  close(sv[1]);
  EXPECT_EQ(ODR_read(odr_test_log(), sv[0], buf, sizeof buf), 0);
  // A send on a closed connection fails with an error; the process lives.
  EXPECT_EQ(odr_send(sv[0], "x", 1, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  close(sv[0]);
  EXPECT_EQ(ODR_read(odr_test_log(), 12345, buf, sizeof buf), -1);  // not a socket
}

TEST(OdrStrings, Helpers) {
  EXPECT_EQ(ODR_strncasecmp("ETag", "etag", 4), 0);
  EXPECT_LT(ODR_strncasecmp("abc", "abd", 3), 0);
  EXPECT_EQ(ODR_strncasecmp("abc", "abd", 2), 0);
  const char *h = "Transfer-Encoding: Chunked";
  // "Transfer-Encoding: " is 19 characters long.
  EXPECT_EQ(ODR_strcasestr(h, "CHUNKED"), h + 19);
  EXPECT_EQ(ODR_strcasestr(h, ""), h);
  EXPECT_EQ(ODR_strcasestr(h, "gzip"), nullptr);
  char buf[4];
  // The result is the full length wanted, 6, although only three characters and the NUL fit.
  EXPECT_EQ(ODR_snprintf(buf, sizeof buf, "%s", "abcdef"), 6);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ODR_trunc(-2.7), -2.0);
  EXPECT_EQ(ODR_trunc(2.7), 2.0);
  char mv[6] = "abcde";
  // Source comes first, and the ranges overlap: a plain forward byte copy would smear the first
  // letter and give "aaaae".
  ODR_bcopy(mv, mv + 1, 3);
  EXPECT_STREQ(mv, "aabce");
  ODR_bzero(mv, 2);
  EXPECT_EQ(mv[0], 0);
  EXPECT_NE(std::string(ODR_strerror(ENOENT)).find("No such file"), std::string::npos);
}

TEST(OdrDeathTest, BadArguments) {
  // This style runs the test binary anew for each death statement, so threads already running
  // cannot upset the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct odr_timespec ts;
  KOR_EXPECT_FATAL(ODR_clock_gettime(3, &ts), "Critical! assert fail: ODR_clock_gettime .* 0 == 1 0");
  KOR_EXPECT_FATAL(ODR_access("/", 4), "0 == 1");
  struct odr_timeval tv;
  int tz;
  KOR_EXPECT_FATAL(ODR_gettimeofday(&tv, &tz), "tz == NULL");
}

TEST(OdrMkdirP, RefusesAPathThatDoesNotFit) {
  kor_test::temp_dir tmp;
  // 1100 characters exceed ODR_PATH_MAX, 1024 on POSIX, however short the temporary path is.
  const std::string longpath = tmp.path() + "/" + std::string(1100, 'a');
  EXPECT_EQ(ODR_mkdir_p(longpath.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

// This process exists, a reaped child does not, nor a pid <= 0.
TEST(OdrProcess, Alive) {
  EXPECT_EQ(ODR_getpid(), int(getpid()));
  EXPECT_TRUE(ODR_process_alive(ODR_getpid()));
  EXPECT_TRUE(ODR_process_alive(1));  // another user's counts too
  const pid_t child = fork();
  // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, which
  // could print its output twice.
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // Until it is reaped, the child stays a zombie, and its pid would still count as alive.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(ODR_process_alive(int(child)));
  EXPECT_FALSE(ODR_process_alive(0));
  EXPECT_FALSE(ODR_process_alive(-1));
}
