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
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  korvane_getopt opts(static_cast<int>(args.size()), argv.data());
  for (size_t steps = 0;; steps++) {
    const char *arg;
    const int c = opts.next(&arg);
    if (c == -1 || c == '?') break;
    if (c >= KORVANE_OPT_JSON) {  // the long options without a short form take none
      if (c > KORVANE_OPT_REMOVE_SERVICE || arg != nullptr) abort();
      continue;
    }
    if (strchr("ben", c) != nullptr && arg == nullptr) abort();  // needs an argument
    if (strchr("Dhmsv", c) != nullptr && arg != nullptr) abort();
    if (steps > size + 2) abort();  // every step consumes input
  }
  // What main makes of the same line: arguments are the line's own texts,
  // and options that exclude each other always get a message.
  const korvane_cmdline cl = korvane_cmdline_read(static_cast<int>(args.size()), argv.data());
  if (cl.ends != 0 && cl.ends != 'v' && cl.ends != 'h') abort();
  for (const char *a : {cl.band, cl.token, cl.name}) {
    if (a == nullptr) continue;
    bool inside = false;
    for (const std::string &s : args)
      inside = inside || (a >= s.data() && a <= s.data() + s.size());
    if (!inside) abort();
  }
  const int modes = cl.as_service + cl.install_service + cl.remove_service + cl.status +
                    (cl.token != nullptr);
  if ((modes > 1 || (cl.json && !cl.status)) != !korvane_cmdline_conflict(cl).empty()) abort();
  return 0;
}
