// Stands in for the program's korvane_main behind the real Windows entry and
// with the program's resources: prints each argument it receives as
// hexadecimal bytes, one per line, then the ANSI code page and, given a
// sixth argument (a directory), makes a file there through fopen with a
// UTF-8 name.
#include <windows.h>

#include <cstdio>
#include <string>

#include "korvane.h"

int korvane_main(int argc, char **argv) {
  for (int i = 0; i < argc; i++) {
    printf("arg%d=", i);
    for (const unsigned char *p = reinterpret_cast<unsigned char *>(argv[i]); *p != 0; p++)
      printf("%02x", *p);
    printf("\n");
  }
  printf("argv[argc]=%s\n", argv[argc] == nullptr ? "null" : "set");
  printf("acp=%u\n", GetACP());
  if (argc > 6) {
    // What the band and configuration modules do with their paths.
    const std::string path = std::string(argv[6]) + "\\conf_\xc3\xa9.json";
    FILE *f = fopen(path.c_str(), "wb");
    printf("fopen=%s\n", f != nullptr ? "ok" : "failed");
    if (f != nullptr) fclose(f);
  }
  return 7;
}
