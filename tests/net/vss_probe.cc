// vss_probe: name lookups through VSS_getaddrinfo, several at once from as
// many threads, in steps one after the other within one process, for the
// tests that run it inside a network namespace with a name server of their
// own.
//
//   vss_probe <name> <threads>:<timeout-ms>...
//
// Output: for each step, one line per thread: "0 <address>" for a lookup
// that found an address, else "<code> <text>" (the getaddrinfo code).

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "vss.h"

namespace {

std::string vss_probe_one(const std::string &name, int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  const int r = VSS_getaddrinfo(name.c_str(), "53", &hints, &res, timeout_ms);
  if (r != 0) return std::to_string(r) + " " + gai_strerror(r);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr, text,
            sizeof text);
  freeaddrinfo(res);
  return std::string("0 ") + text;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vss_probe <name> <threads>:<timeout-ms>...\n");
    return 2;
  }
  const std::string name = argv[1];
  for (int a = 2; a < argc; a++) {
    int threads = 0, timeout_ms = 0;
    if (sscanf(argv[a], "%d:%d", &threads, &timeout_ms) != 2 || threads < 1 || threads > 64) {
      fprintf(stderr, "vss_probe: bad step %s\n", argv[a]);
      return 2;
    }
    std::vector<std::string> lines(static_cast<size_t>(threads));
    std::vector<std::thread> ts;
    for (int i = 0; i < threads; i++)
      ts.emplace_back([&, i] { lines[size_t(i)] = vss_probe_one(name, timeout_ms); });
    for (auto &t : ts) t.join();
    for (const std::string &l : lines) printf("%s\n", l.c_str());
  }
  return 0;
}
