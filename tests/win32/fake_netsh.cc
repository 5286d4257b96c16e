// Put in place as <SystemRoot>\system32\netsh.exe by the tests: writes the
// command line it was started with, as UTF-8, to the file that
// KORTEST_NETSH_OUT names.
#include <windows.h>

#include <cstdio>

int main(void) {
  wchar_t out[MAX_PATH];
  if (GetEnvironmentVariableW(L"KORTEST_NETSH_OUT", out, MAX_PATH) == 0) return 2;
  const wchar_t *cl = GetCommandLineW();
  char buf[4096];
  const int n = WideCharToMultiByte(CP_UTF8, 0, cl, -1, buf, sizeof buf, nullptr, nullptr);
  FILE *f = _wfopen(out, L"wb");
  if (f == nullptr || n <= 0) return 3;
  fwrite(buf, 1, size_t(n - 1), f);
  fclose(f);
  return 0;
}
