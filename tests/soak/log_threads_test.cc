// The log under several threads at once, as the program uses it: the main
// loop, the task thread and start-up write through their handles, some
// handles shared by two threads, records of every length, dumps among them.
// Every record must come out whole on its own line and in each thread's order.
// Run under ThreadSanitizer by scripts/tsan.sh.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kor_test.h"
#include "vtc_log.h"

namespace {

constexpr int kThreads = 6;
constexpr int kRecords = 1500;

// The filler of record `i` of thread `t`: its length varies from a few bytes
// to past the handle buffer's first growth, so records are rebuilt in
// buffers of changing size while other threads wait.
std::string filler(int t, int i) {
  return std::string(size_t((i * 37 + t * 11) % 700), char('a' + t));
}

}  // namespace

TEST(VtcLogThreads, RecordsStayWholeAndInOrder) {
  vtc_loginit();
  kor::vtc_test::reset_t0();  // the first record of the race sets the base
  FILE *fp = tmpfile();
  ASSERT_NE(fp, nullptr);
  // Three handles, each written by two threads.
  static const char *const kNames[] = {"band", "tasks", "mqtt"};
  std::vector<vtc_handle *> handles;
  for (const char *n : kNames) {
    handles.push_back(vtc_logopen(n, nullptr));
    handles.back()->fp = fp;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &handles] {
      vtc_handle *vl = handles[size_t(t) % handles.size()];
      for (int i = 0; i < kRecords; i++) {
        if (i % 100 == 99) {
          const std::string d = "t" + std::to_string(t) + " dump " + std::to_string(i);
          vtc_dump(vl, VTC_INFO, "dump", d.c_str(), -1);
        } else {
          vtc_log(vl, i % 2 ? VTC_INFO : VTC_WARN, "t%d r%d %s", t, i, filler(t, i).c_str());
        }
        vtc_log(vl, VTC_TRACE, "t%d dropped %d", t, i);  // above the level: never written
      }
    });
  }
  for (auto &th : threads) th.join();
  const std::string text = kor_test::read_stream(fp);
  for (vtc_handle *vl : handles) vtc_logclose(vl);
  fclose(fp);

  static const std::regex kLine(
      R"(^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT \[\d+\.\d{6}\] (band|tasks|mqtt) )"
      R"(\[(INFO|WARN)\] (?:t(\d) r(\d+) ([a-z]*)|dump\| t(\d) dump (\d+))$)");
  std::vector<int> next(kThreads, 0);
  size_t lines = 0, at = 0;
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    ASSERT_NE(nl, std::string::npos) << "a record without its line feed at the end";
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    lines++;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << "a broken record: " << line.substr(0, 200);
    const bool dump = m[6].matched;
    const int t = std::stoi(dump ? m[6].str() : m[3].str());
    const int i = std::stoi(dump ? m[7].str() : m[4].str());
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(m[1].str(), kNames[t % 3]) << line.substr(0, 200);
    ASSERT_EQ(i, next[size_t(t)]) << "thread " << t << " out of order";
    if (!dump) {
      EXPECT_EQ(m[5].str(), filler(t, i)) << "thread " << t << " record " << i;
    }
    next[size_t(t)]++;
  }
  EXPECT_EQ(lines, size_t(kThreads * kRecords));
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[size_t(t)], kRecords) << "thread " << t;
}
