// win_test.h: helpers of the Windows test programs (run under wine in CI).
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>

namespace kor_wintest {

using namespace std::chrono_literals;

// The directory of the running test program, with a trailing backslash.
std::wstring exe_dir();

// A fresh directory under the temporary folder, removed with its content.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir &) = delete;
  temp_dir &operator=(const temp_dir &) = delete;
  const std::wstring &wpath() const { return path_; }
  // The path as UTF-8, the program's form.
  std::string path() const;

 private:
  std::wstring path_;
};

// The outcome of a program run to its end.
struct run_result {
  DWORD status = 0xffffffff;  // exit code; 0xffffffff when it could not start
  std::string out;            // standard output and error together
};
// run starts `cmdline` (the program is its first, quoted, token) in `cwd`
// (empty: ours), waits at most `limit` (then kills it: status 0xfffffffe)
// and captures what it writes.
run_result run(const std::wstring &cmdline, const std::wstring &cwd = L"",
               std::chrono::milliseconds limit = 20s);

// wait_until polls `cond` every millisecond or so until it holds or `limit`
// passes; it returns the last value of `cond`.
bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &cond);

std::string read_file(const std::wstring &path);
void write_file(const std::wstring &path, const std::string &content);
bool copy_file(const std::wstring &from, const std::wstring &to);

// The UTF-8 form of wide text (for messages and comparisons).
std::string narrow(const std::wstring &w);

}  // namespace kor_wintest
