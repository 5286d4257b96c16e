// The command-line parser over arbitrary argument vectors: NUL bytes split
// the input into arguments.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvane_getopt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Element 0 is the program name. The input "-v", NUL, "x" gives the vector korvane, -v, x; an
  // empty input still adds one empty argument.
  std::vector<std::string> args = {"korvane"};
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  std::vector<char *> argv;
  // Pointers are taken only once args is complete, since growing it could move the strings.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  korvane_getopt opts(static_cast<int>(args.size()), argv.data());
  for (size_t steps = 0;; steps++) {
    const char *arg;
    const int c = opts.next(&arg);
    if (c == -1 || c == '?') break;
    if (c == KORVANE_OPT_JSON) {
      if (arg != nullptr) abort();
      continue;
    }
    if (strchr("ben", c) != nullptr && arg == nullptr) abort();  // needs an argument
    if (strchr("Dhsv", c) != nullptr && arg != nullptr) abort();
    // Clustered letters take one step each, so "-hhh" needs three steps for four bytes; more steps
    // than the bound mean the parser is stuck.
    if (steps > size + 2) abort();  // every step consumes input
  }
  return 0;
}
