// A cache file of any content is installed and read through every accessor,
// or refused; never fatal.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_enrolled_env.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"

namespace {

// Constant answers replace the STUN results, so a run depends on the input alone.
int fuzz_nattype() { return 0; }
const char *fuzz_mapped() { return "198.51.100.7"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string dir = [] {
    std::string d = kor_fuzz::enrolled_env();
    CNF_init();
    kor::cnf_test::set_stun_source(fuzz_nattype, fuzz_mapped);
    return d;
  }();
  kor_fuzz::write_all(dir + "/conf_" + kor_fuzz::kUuid + ".json", data, size);
  const int r = CNF_check_and_read();
  // A file without peers also counts as installed, so both results must give a configuration; the
  // peer loop then simply has nothing to do.
  if (r == CNF_READ_OK || r == CNF_READ_NO_PEERS) {
    struct cnf *c = nullptr;
    if (CNF_get(&c) != 0 || c == nullptr) abort();
    (void)CNF_get_interface_mtu(c->conf);
    (void)CNF_get_interface_listen_port(c->conf);
    (void)CNF_get_interface_private_ip(c->conf);
    (void)CNF_get_interface_private_mask(c->conf);
    (void)cnf_get_etag(c->conf);
    const int n = CNF_get_peer_size(c->conf);
    for (int i = 0; i < n; i++) {
      wireguard_iface_peer peer;
      wireguard_iface_peer_init(&peer);
      // Every index below the reported size must be fillable, whatever the file held.
      if (CNF_fill_iface_peer(c->conf, &peer, i) != 0) abort();
    }
    // Gives back what CNF_get handed out, before CNF_nuke below.
    CNF_rel(&c);
  }
  // Runs after refused files too, so that no input starts with the configuration of the one
  // before.
  CNF_nuke();
  return 0;
}
