// kor_test.h: shared helpers of the test tree.
//
// Real servers run as child processes on loopback ports they are handed;
// readiness is polled with a deadline; teardown stops a child by its PID.
// Time is driven, not slept, wherever the code under test has a seam.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

struct sockaddr_in;
struct vtc_handle;

namespace kor_test {

using namespace std::chrono_literals;

// The source and build trees (from the environment CTest sets, else the
// compiled-in paths).
std::string source_dir();
std::string binary_dir();
// The built korvane executable.
std::string korvane_path();

// A started child process. stop() sends SIGTERM to its PID, waits up to 5 s,
// then SIGKILL. The destructor stops it.
class child {
 public:
  child() = default;
  child(child &&o) noexcept;
  child &operator=(child &&o) noexcept;
  child(const child &) = delete;
  child &operator=(const child &) = delete;
  ~child();
  int pid() const { return pid_; }
  bool running();
  // stop() returns the exit status (-1 when killed by a signal or unknown).
  int stop();
  // wait() waits up to `limit` for the child to end by itself: its exit
  // status, or -2 when it was still running (it is then killed).
  int wait(std::chrono::milliseconds limit);

 private:
  friend child spawn(const std::vector<std::string> &, const std::string &, const std::string &,
                     const std::vector<std::string> &);
  int pid_ = -1;
  int status_ = -1;
};

// spawn starts argv[0] (searched on PATH) with the extra environment `env`
// ("NAME=value"); standard output and error go to the given files (empty:
// /dev/null). A failure to start fails the test.
child spawn(const std::vector<std::string> &argv, const std::string &out_file = "",
            const std::string &err_file = "", const std::vector<std::string> &env = {});

// The outcome of a command run to its end.
struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};
// run executes argv with `env` added (and optional standard input), waits at
// most `limit`, and captures both outputs. A child over the limit is killed
// and reported with status -2.
run_result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
               std::chrono::milliseconds limit = 30s, const std::string &stdin_text = "");
// sh runs a shell command line; its exit status.
int sh(const std::string &cmd);

// Loopback ports that were free when asked for.
uint16_t free_tcp_port();
uint16_t free_udp_port();
bool can_connect(const std::string &ip, uint16_t port);

// wait_until polls `cond` every few milliseconds until it holds or `limit`
// passes; it returns the last value of `cond`.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &cond);

// A fresh directory under /tmp, removed with its content at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool file_exists(const std::string &path);
// read_stream flushes `fp` and returns everything in it from the start (a
// log written to a temporary file).
std::string read_stream(FILE *fp);

// capture_log points `*vl` at a log named `id` whose records collect, one
// per line, in captured_log() instead of going to standard output. The log
// is opened on the first call (one such log per process); every call
// empties the text.
void capture_log(struct vtc_handle **vl, const char *id);
std::string &captured_log();

// sin_of is the IPv4 socket address `ip`:`port`.
struct sockaddr_in sin_of(const char *ip, uint16_t port);

bool is_root();
// can_make_tun tells whether this process can make TUN devices in network
// namespaces of its own: root, ip, /dev/net/tun.
bool can_make_tun();
// python3 returns the interpreter for test scripts: the system's own
// (/usr/bin/python3, which has the Debian packages the tests install) when
// present, else the first python3 on PATH.
std::string python3();
// have_program tells whether `name` is on PATH.
bool have_program(const std::string &name);

// A network namespace made for one test, deleted with its interfaces at the
// end. The name carries the PID so parallel tests do not meet.
class netns {
 public:
  explicit netns(const std::string &tag);
  ~netns();
  netns(const netns &) = delete;
  netns &operator=(const netns &) = delete;
  const std::string &name() const { return name_; }
  // exec runs a shell command line inside the namespace; its exit status.
  int exec(const std::string &cmd) const;
  // argv prefix that runs a program inside the namespace.
  std::vector<std::string> wrap(const std::vector<std::string> &argv) const;
  // enter moves the calling thread into the namespace (a namespace belongs
  // to a thread: the process's other threads stay where they are): true
  // when it did.
  bool enter() const;

 private:
  std::string name_;
};

// Hex helpers for byte-exact checks.
std::vector<uint8_t> from_hex(const std::string &hex);
std::string to_hex(const uint8_t *p, size_t n);
inline std::string to_hex(const std::vector<uint8_t> &v) { return to_hex(v.data(), v.size()); }

// Deterministic random bytes for differential tests (seeded per test).
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
template <size_t N>
std::array<uint8_t, N> random_array(uint32_t seed = 1) {
  std::array<uint8_t, N> a{};
  auto v = random_bytes(N, seed);
  for (size_t i = 0; i < N; i++) a[i] = v[i];
  return a;
}

// A tick source that tests move by hand; installed into the callout wheels
// while it lives.
class manual_ticks {
 public:
  manual_ticks();
  ~manual_ticks();
  void advance(uint64_t n);
  uint64_t now() const;
};

}  // namespace kor_test

// KOR_EXPECT_FATAL expects `stmt` to end the process through the fatal
// assertion, whose report goes to standard output; `re` is matched against it.
#include <unistd.h>
#define KOR_EXPECT_FATAL(stmt, re) \
  EXPECT_DEATH(                    \
      {                            \
        fflush(stdout);            \
        dup2(2, 1);                \
        stmt;                      \
      },                           \
      re)
