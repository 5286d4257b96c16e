// The peer-set update fed from fuzzed configurations: each input holds up to
// three cache files separated by NUL bytes, installed one after the other the
// way fetches install them; every one that passes validation is applied to a
// live device with wireguard_iface_peers_update, so later ones meet the
// peers (and the reuse path) of the earlier. Never fatal, and the table
// always matches what the update says it holds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_enrolled_env.h"
#include "iface_harness.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"

namespace {

int fuzz_nattype() {
  return 0;
}
const char *fuzz_mapped() {
  return "198.51.100.7";
}

// One device for the whole run; its timer stays off, so no handshake is
// ever sent to the endpoints a configuration names.
iface_harness::node *fuzz_device() {
  static iface_harness::world *w = [] {
    auto *world = new iface_harness::world();
    world->add_node("10.77.0.1", false);
    return world;
  }();
  return w->nodes[0].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string dir = [] {
    std::string d = kor_fuzz::enrolled_env();
    CNF_init();
    kor::cnf_test::set_stun_source(fuzz_nattype, fuzz_mapped);
    return d;
  }();
  if (size > 256 * 1024) return 0;
  struct wireguard_iface *dev = fuzz_device()->dev;
  const std::string path = dir + "/conf_" + kor_fuzz::kUuid + ".json";
  size_t start = 0;
  for (int n = 0; n < 3 && start <= size; n++) {
    size_t end = start;
    while (end < size && data[end] != 0) end++;
    kor_fuzz::write_all(path, data + start, end - start);
    const int r = CNF_check_and_read();
    if (r == CNF_READ_OK || r == CNF_READ_NO_PEERS) {
      wireguard_iface_peers_update(dev);
      if (dev->peers_count < 0 || (dev->peers_count > 0 && dev->peers == nullptr)) abort();
    }
    start = end + 1;
  }
  // The next input starts from no peers, as a fresh device would.
  static const std::string empty =
      "{\"interface\": {\"private_ip\": \"10.77.0.1\", \"private_mask\": \"255.255.255.0\", "
      "\"mtu\": 1420, \"listen_port\": 51820, \"nat_type\": 0, \"remote_addr\": "
      "\"198.51.100.7\"}, \"peers\": [], \"etag\": \"\\\"e0\\\"\"}";
  kor_fuzz::write_all(path, reinterpret_cast<const uint8_t *>(empty.data()), empty.size());
  if (CNF_check_and_read() != CNF_READ_NO_PEERS) abort();
  wireguard_iface_peers_update(dev);
  if (dev->peers_count != 0) abort();
  CNF_nuke();
  return 0;
}
