/*
 * Checks the log module by what it writes. Most tests open a handle, point its stream at a
 * temporary file, log or dump through it and compare the file's text with the expected record. Raw
 * text bypasses handles, so it is caught from standard output instead. The sink, the seal and the
 * elapsed base are shared by the whole process, so a test that sets a sink or seals the log in the
 * test process undoes it before returning. Assertions and process ends run in child processes,
 * where the parent can match their output or exit status.
 */
#include "vtc_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kor_test.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "odr.h"

namespace {

// A handle whose records land in a temporary file instead of stdout.
class LogCapture {
 public:
  // The static flag keeps vtc_loginit to one call per process, ahead of the first vtc_logopen. The
  // handle opens on standard output, so its stream is swapped here before anything is logged.
  explicit LogCapture(const char *name) {
    static bool inited = false;
    if (!inited) {
      vtc_loginit();
      inited = true;
    }
    vl_ = vtc_logopen(name, nullptr);
    fp_ = tmpfile();
    vl_->fp = fp_;
  }
  // The handle is closed first, while the stream it points to is still open.
  ~LogCapture() {
    vtc_logclose(vl_);
    fclose(fp_);
  }
  struct vtc_handle *vl() { return vl_; }
  std::string text() { return kor_test::read_stream(fp_); }
  // The record text without the date, elapsed, name and level columns.
  std::string body() {
    // The first "] " ends the elapsed column and the second ends the level, so "... [0.000012]
    // band [INFO] p| ab" gives "p| ab". Only the first line loses its head, so the later lines of
    // a dump come back whole. Without any bracket, npos + 2 wraps to 1, the second search fails
    // too and the full text is returned.
    const std::string t = text();
    const size_t elapsed_end = t.find("] ");
    const size_t level_end = t.find("] ", elapsed_end + 2);
    return level_end == std::string::npos ? t : t.substr(level_end + 2);
  }

 private:
  struct vtc_handle *vl_;
  FILE *fp_;
};

}  // namespace

// The names cover both sides of the padding width: "x" is filled up to 4 columns, while "connmgr"
// is neither cut nor padded.
TEST(VtcLog, LineFormat) {
  struct Case { const char *name; int lvl; const char *column; };
  static const Case kCases[] = {
      {"band", VTC_INFO, "band [INFO]"},      {"x", VTC_ERROR, "x    [ERROR]"},
      {"mqtt", VTC_WARN, "mqtt [WARN]"},      {"connmgr", VTC_DEBUG, "connmgr [DEBUG]"},
      {"enroll", VTC_INFO, "enroll [INFO]"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture cap(c.name);
    vtc_log(cap.vl(), c.lvl, "hello %d", 42);
    // The column text becomes part of a regex, so its brackets are escaped first: "band [INFO]"
    // turns into "band \[INFO\]". regex_match must cover the whole text, so a stray byte or a
    // second record fails the test.
    const std::regex line(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} "
        "GMT \\[[0-9]+\\.[0-9]{6}\\] " +
        std::regex_replace(std::string(c.column), std::regex("[\\[\\]]"), "\\$&") +
        " hello 42\n");
    EXPECT_TRUE(std::regex_match(cap.text(), line)) << cap.text();
  }
}

// After the reset the first record sets the base and shows 0.000000. The second comes from another
// handle, and would show zero as well if each handle kept its own base. The bounds leave slack
// around the 20 ms sleep for coarse timers and a busy machine.
TEST(VtcLog, ElapsedSharedAcrossHandles) {
  LogCapture a("a"), b("b");
  kor::vtc_test::reset_t0();
  vtc_log(a.vl(), VTC_INFO, "first");
  ODR_msleep(20);
  vtc_log(b.vl(), VTC_INFO, "second");
  EXPECT_NE(a.text().find("[0.000000] a    [INFO] first\n"), std::string::npos) << a.text();
  const std::string t = b.text();
  const double elapsed = std::stod(t.substr(t.find('[') + 1));
  EXPECT_GE(elapsed, 0.015);
  EXPECT_LT(elapsed, 5.0);
}

TEST(VtcLog, TraceIsDropped) {
  LogCapture cap("band");
  vtc_log(cap.vl(), VTC_TRACE, "never");
  vtc_dump(cap.vl(), VTC_TRACE, "p", "never", -1);
  EXPECT_EQ(cap.text(), "");
}

TEST(VtcDump, Escapes) {
  struct Case { const char *name; const char *pfx; std::string data; int len; std::string want; };
  static const Case kCases[] = {
      {"null", "pre", std::string(), 0, "pre(null)\n"},
      {"no prefix", nullptr, "ab", -1, "| ab\n"},
      {"high bytes", "p", "\x7f\xc3", 2, "p| \\x7f\\xc3\n"},
      {"crlf", "p", "a\r\nb", -1, "p| a\\r\\n\np| b\n"},
      {"tab", "p", "\tx", -1, "p| \\tx\n"},
      {"ends with newline", "p", "a\n", -1, "p| a\\n\n"},
      {"nul inside", "p", std::string("a\0b", 3), 3, "p| a\\x00b\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture cap("band");
    // A std::string cannot hold a null pointer, so the row with empty data and length 0 stands for
    // one. The row with an inner NUL passes its length of 3, since strlen would stop after "a".
    vtc_dump(cap.vl(), VTC_INFO, c.pfx, c.data.empty() && c.len == 0 ? nullptr : c.data.c_str(),
             c.len);
    EXPECT_EQ(cap.body(), c.want);
  }
}

// Exactly 4097 bytes pass uncut, and an explicit length of 5000 is cut just as a measured one is;
// -2 alone lifts the limit.
TEST(VtcDump, CutAfter4097Bytes) {
  struct Case { size_t size; int len; size_t shown; bool cut; };
  static const Case kCases[] = {
      {5000, -1, 4097, true}, {5000, -2, 5000, false}, {4097, -1, 4097, false},
      {5000, 5000, 4097, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.size);
    LogCapture cap("band");
    const std::string data(c.size, 'y');
    vtc_dump(cap.vl(), VTC_INFO, "p", data.c_str(), c.len);
    const std::string want = "p| " + std::string(c.shown, 'y') + (c.cut ? "..." : "") + "\n";
    EXPECT_EQ(cap.body(), want);
  }
}

TEST(VtcLogDeathTest, Assertions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogCapture cap("band");
  KOR_EXPECT_FATAL(vtc_log(cap.vl(), 5, "x"), "Critical! assert fail: vtc_vlog .*vtc_log.cc:[0-9]+ lvl < NLEAD 0");
  KOR_EXPECT_FATAL(vtc_log(nullptr, 0, "x"), "\\(vl\\) != 0");
  // A copy with its magic cleared plays the closed handle, so the check is exercised without
  // reading freed memory.
  KOR_EXPECT_FATAL(
      {
        struct vtc_handle *vl = vtc_logopen("gone", nullptr);
        struct vtc_handle copy = *vl;
        copy.magic = 0;
        vtc_log(&copy, 0, "x");
      },
      "\\(vl\\)->magic == 0x82731202");
  KOR_EXPECT_FATAL(assert_fail("fn", "file.cc", 12, "(x) != 0", 0),
               "Critical! assert fail: fn file.cc:12 \\(x\\) != 0 0");
}

TEST(VtcLogDeathTest, PlainAssertionStaysInOptimisedBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int one = 1;
  EXPECT_DEATH(KOR_PLAIN_ASSERT(one == 2), "vtc_log_test.cc:[0-9]+: .*Assertion `one == 2' failed.");
}

TEST(VtcLog, ControlCharactersCannotForgeLines) {
  LogCapture cap("band");
  // The argument carries a line break and a complete imitation head. One line feed in the output
  // shows that it stayed inside its own record.
  vtc_log(cap.vl(), VTC_INFO, "msg %s", "ok\r\nSat, 21 Dec 2024 02:07:03 GMT [0.1] band [INFO] forged\x1b[2J\ttab");
  const std::string t = cap.text();
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 1) << t;
  EXPECT_NE(t.find("msg ok\\x0d\\x0aSat, 21 Dec 2024"), std::string::npos) << t;
  EXPECT_NE(t.find("forged\\x1b[2J\ttab\n"), std::string::npos) << t;
}

namespace {
std::string sink_lines, sink_levels;
// A null head is kept as "(none) ", which tells an assertion's report apart from raw text, whose
// head is empty but not null.
void sink_keep(int lvl, const char *head, const char *text) {
  sink_levels += std::to_string(lvl);
  sink_lines += std::string(head != nullptr ? head : "(none) ") + text;
}
}  // namespace

// The sink gets each record as standard output shows it, the head apart,
// and an assertion's report without a head.
TEST(VtcLogDeathTest, SinkSeesWhatStandardOutputShows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LogCapture cap("band");
  sink_lines.clear();
  sink_levels.clear();
  vtc_log_set_sink(sink_keep);
  vtc_log(cap.vl(), VTC_WARN, "one %d", 1);
  vtc_log(cap.vl(), VTC_TRACE, "dropped");
  vtc_log(cap.vl(), VTC_INFO, "two\n");
  // Raw text (the TLS library's error queue) reaches it too, headless.
  testing::internal::CaptureStdout();
  vtc_log_raw("queue line\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "queue line\n");
  vtc_log_set_sink(nullptr);
  const std::string shown = cap.text();
  vtc_log(cap.vl(), VTC_INFO, "three");
  // The raw line went to standard output and not to the handle's file, so it is added to the
  // expected text by hand. "three" was logged after the sink was removed and must be missing.
  EXPECT_EQ(sink_lines, shown + "queue line\n");
  // WARN gives 1, INFO gives 2 and the raw text counts as ERROR, 0; the TRACE record adds no
  // digit.
  EXPECT_EQ(sink_levels, "120");
  EXPECT_NE(shown.find("band [WARN] one 1\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("band [INFO] two\\x0a\n"), std::string::npos) << shown;
  KOR_EXPECT_FATAL(
      {
        vtc_log_set_sink([](int lvl, const char *head, const char *text) {
          if (head == nullptr) fprintf(stdout, "sink %d %s", lvl, text);
          // abort need not flush stdio buffers, so the sink flushes its own line.
          fflush(stdout);
        });
        assert_fail("fn", "file.cc", 12, "(x) != 0", 0);
      },
      "sink 0 Critical! assert fail: fn file.cc:12 \\(x\\) != 0 0");
}

// C1 controls in their UTF-8 form (CSI, NEL, the last of them) act on a
// terminal as ESC sequences do; other letters of two bytes stay as they are.
TEST(VtcLog, C1ControlsAreEscapedToo) {
  LogCapture cap("band");
  // The literal is split where a hex escape would otherwise swallow the next character, as in \x9b
  // followed by 2. C2 A0 is the first pair past the C1 range, and the final C2 has no second byte;
  // both must come out unchanged.
  vtc_log(cap.vl(), VTC_INFO, "%s", "a\xc2\x9b" "2Jb\xc2\x85" "c\xc2\x9f\xc2\xa0\xc3\xa9\xc2");
  EXPECT_EQ(cap.body(), "a\\xc2\\x9b" "2Jb\\xc2\\x85" "c\\xc2\\x9f\xc2\xa0\xc3\xa9\xc2\n");
}

// After a seal only the sealing thread's records and raw output are written:
// an end that leaves another thread running keeps its own lines the last.
TEST(VtcLogSeal, OnlyTheSealingThreadWrites) {
  LogCapture cap("band");
  auto raw = [](const char *text) { vtc_log_raw(text); };
  vtc_log(cap.vl(), VTC_INFO, "before");
  testing::internal::CaptureStdout();
  // Sealing from a second thread turns the test's own thread into one of the silenced ones. The
  // join fixes the order, so the later records surely follow the seal.
  std::thread ender([&] {
    vtc_log_seal();
    vtc_log(cap.vl(), VTC_INFO, "the end's own");
    raw("raw of the end\n");
  });
  ender.join();
  vtc_log(cap.vl(), VTC_INFO, "another thread's");
  raw("raw of another thread\n");
  const std::string out = testing::internal::GetCapturedStdout();
  // Without this, later tests in the same process would lose their records, as the sealing thread
  // is gone.
  kor::vtc_test::unseal();
  vtc_log(cap.vl(), VTC_INFO, "after the unseal");
  const std::string t = cap.text();
  EXPECT_NE(t.find("band [INFO] before"), std::string::npos) << t;
  EXPECT_NE(t.find("band [INFO] the end's own"), std::string::npos) << t;
  EXPECT_EQ(t.find("another thread's"), std::string::npos) << t;
  EXPECT_NE(t.find("after the unseal"), std::string::npos) << t;
  EXPECT_EQ(out, "raw of the end\n");
}

// The quick end runs no exit handler (an ordinary exit, the control, does)
// and keeps the status.
TEST(VtcLogDeathTest, ExitRunsNoExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The ordinary exit proves that the handler's text would be seen; the quick one must then leave
  // standard error empty.
  auto with_handler = [](bool quick) {
    atexit([] { fputs("exit handler ran", stderr); });
    if (quick) vtc_log_exit(3);
    exit(3);
  };
  EXPECT_EXIT(with_handler(false), testing::ExitedWithCode(3), "exit handler ran");
  EXPECT_EXIT(with_handler(true), testing::ExitedWithCode(3), "^$");
}

// A thread blocked writing a record into a pipe that nobody reads holds the
// log mutex for good: the quick end still ends, and with its status.
TEST(VtcLogExit, EndsWhileAThreadIsStuckWriting) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's _exit flushes the streams itself, behind the stuck writer";
#endif
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text still buffered at the fork would exist in both processes, and the child would write its
  // copy into the pipe.
  fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    vtc_loginit();
    struct vtc_handle *vl = vtc_logopen("band", nullptr);
    std::thread([vl] {
      const std::string big(4000, 'x');
      for (;;) vtc_log(vl, VTC_INFO, "%s", big.c_str());
    }).detach();
    // Once the pipe has no room for another record, the writer is stuck in one.
    const int cap = fcntl(fds[1], F_GETPIPE_SZ);
    int queued = 0;
    // The wait stops 8192 bytes short of the capacity, because a writer can block while some room
    // is left: a pipe of 65536 bytes counts as full above 57343. The loop gives up after 5000
    // sleeps of 1 ms.
    for (int i = 0; i < 5000 && ioctl(fds[0], FIONREAD, &queued) == 0 && queued < cap - 8192; i++)
      ODR_msleep(1);
    vtc_log_exit(7);
  }
  close(fds[1]);
  int status = 0;
  pid_t r = 0;
  // Polling keeps a hung child from hanging the test. The limit of about 10 s is well above the 1
  // s that vtc_log_exit may wait for the mutex.
  for (int i = 0; i < 1000 && (r = waitpid(pid, &status, WNOHANG)) == 0; i++) ODR_msleep(10);
  // r stays 0 after the kill, so the assertion below still reports the timeout; the second waitpid
  // reaps the child.
  if (r == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  ASSERT_EQ(r, pid) << "the end still waited on the log after 10 s";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}
