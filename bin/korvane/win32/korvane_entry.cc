// Process entry on Windows. The C runtime would hand main() the arguments in
// the ANSI code page, which cannot hold every device name and turns the rest
// into question marks; enrollment wants UTF-8. The arguments are taken from
// the system as UTF-16 and converted to UTF-8 once, here.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvane.h"
#include "odr_win32.h"

int main(void) {
  // The log and the messages are UTF-8; so is the console from here on.
  SetConsoleOutputCP(CP_UTF8);
  // A fatal assertion ends the process with its report on the console; no
  // error dialog waits for a user who may not be there.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  int argc = 0;
  wchar_t **wargv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wargv == nullptr) {
    fprintf(stderr, "[ERROR] The command line cannot be read: %lu\n",
            static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  std::vector<std::string> args(static_cast<size_t>(argc));
  for (int i = 0; i < argc; i++) {
    if (!odr_utf8(wargv[i], &args[static_cast<size_t>(i)])) {
      fprintf(stderr, "[ERROR] Argument %d is not valid Unicode text\n", i);
      LocalFree(wargv);
      return 1;
    }
  }
  LocalFree(wargv);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return korvane_main(argc, argv.data());
}
