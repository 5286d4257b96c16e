/*
 * Gives the Windows tests their scratch directories, child processes, polling and whole-file
 * access, all on wide paths. A temp_dir makes its directory when constructed and deletes the tree
 * when destroyed, so handles into it must be closed by then. run starts a child with both output
 * streams on one pipe, which a second thread drains while the caller waits for the exit.
 */
#include "win_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kor_wintest {

std::wstring exe_dir() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring p(buf, n);
  // Keeps the separator: C:\t\a.exe gives C:\t\. With no separator, npos + 1 wraps to 0 and the
  // result is empty.
  return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::string narrow(const std::wstring &w) {
  if (w.empty()) return {};
  // Passing the length leaves the terminator out of the count, so a lone U+00E9 gives n = 2.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string s(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

namespace {

void remove_tree(const std::wstring &dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = fd.cFileName;
      // Following these two entries would recurse without end and climb out of the tree.
      if (name == L"." || name == L"..") continue;
      const std::wstring p = dir + L"\\" + name;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        remove_tree(p);
      else
        DeleteFileW(p.c_str());
    } while (FindNextFileW(h, &fd));
    // The search handle must be closed first, or it could keep the directory from being removed.
    FindClose(h);
  }
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

temp_dir::temp_dir() {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  for (unsigned i = 0;; i++) {
    path_ = std::wstring(base) + L"kortest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(i);
    if (CreateDirectoryW(path_.c_str(), nullptr)) break;
    // Only a name already taken is retried, with the next i; other errors fail the test at once.
    if (GetLastError() != ERROR_ALREADY_EXISTS || i > 100) {
      ADD_FAILURE() << "cannot create a temporary directory";
      break;
    }
  }
}

temp_dir::~temp_dir() { remove_tree(path_); }

std::string temp_dir::path() const { return narrow(path_); }

run_result run(const std::wstring &cmdline, const std::wstring &cwd,
               std::chrono::milliseconds limit) {
  run_result res;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE rd = nullptr, wr = nullptr;
  if (!CreatePipe(&rd, &wr, &sa, 0)) return res;
  SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = wr;
  si.hStdError = wr;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets a copy.
  std::wstring cl = cmdline;
  const BOOL ok = CreateProcessW(nullptr, cl.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                 nullptr, cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
  // While this write end stays open the reader sees no end of pipe, and the join below would hang.
  CloseHandle(wr);
  if (!ok) {
    CloseHandle(rd);
    return res;
  }
  std::thread reader([&] {
    char buf[4096];
    DWORD n;
    while (ReadFile(rd, buf, sizeof buf, &n, nullptr) && n > 0) res.out.append(buf, n);
  });
  if (WaitForSingleObject(pi.hProcess, DWORD(limit.count())) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 0xfffffffe);
    // Termination is asynchronous; without this wait the exit code could still read STILL_ACTIVE.
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  GetExitCodeProcess(pi.hProcess, &res.status);
  reader.join();
  CloseHandle(rd);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return res;
}

bool wait_until(std::chrono::milliseconds limit, const std::function<bool()> &cond) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (cond()) return true;
    // Asks once more, so a condition met during the last sleep still counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    Sleep(1);
  }
}

std::string read_file(const std::wstring &path) {
  std::string s;
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

void write_file(const std::wstring &path, const std::string &content) {
  FILE *f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  fclose(f);
}

bool copy_file(const std::wstring &from, const std::wstring &to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

}  // namespace kor_wintest
