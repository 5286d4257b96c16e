#include "korvane_confmgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "band_test_util.h"
#include "korvane.h"
#include "korvane_enroll.h"
#include "korvane_iface.h"

namespace {

using namespace std::chrono_literals;

// The fixture selects this band and builds the cache file name from the same text; if the two
// differed, CNF_check_and_read would look for a file the tests never write.
constexpr const char *kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";


// A peer as the service describes it; `endpoints` is a JSON array text.
std::string peer_json(const std::string &ip, const std::string &endpoints,
                      const std::string &key = "") {
  // An empty key stands for a generated one, so a caller names a key only when it compares it
  // later. All arguments are pasted in unescaped: a quote or backslash in them becomes part of the
  // JSON syntax.
  return "{\"wireguard_pubkey\": \"" + (key.empty() ? band_test::random_key_b64(11) : key) +
         "\", \"private_ip\": \"" + ip +
         "\", \"private_mask\": \"255.255.255.255\", \"device_addresses\": " + endpoints + "}";
}

// With all defaults the file reads as CNF_READ_OK. `peers` and `etag` are raw JSON, not text
// values: etag "5" writes a number, while "\"e1\"" writes the text e1. The etag member stays last
// because the Accessors test cuts it off the end.
std::string conf_json(
    const std::string &private_ip = "10.77.0.1", int nat = 4,
    const std::string &remote = "203.0.113.7",
    const std::string &peers = "[" +
                               peer_json("10.77.0.2",
                                         "[{\"address\": \"192.0.2.2\", \"port\": 51820, "
                                         "\"type\": \"local\"}]") +
                               "]",
    const std::string &etag = "\"e1\"") {
  return "{\"interface\": {\"private_ip\": \"" + private_ip +
         "\", \"private_mask\": \"255.255.255.0\", \"mtu\": 1420, \"listen_port\": 51820, "
         "\"nat_type\": " +
         std::to_string(nat) + ", \"remote_addr\": \"" + remote + "\"}, \"peers\": " + peers +
         ", \"etag\": " + etag + "}";
}

class Cnf : public ::testing::Test {
 protected:
  void SetUp() override {
    enroll_dir_ = dir_.path();
    band_test::enter_enroll_dir(enroll_dir_);
    ASSERT_TRUE(band_test::select_band(enroll_dir_, kUuid));
    band_test::stun_stub(4, "203.0.113.7");
  }
  void TearDown() override {
    CNF_fini();
    KVE_fini();
    band_test::stun_stub_off();
    band_enroll_dir = nullptr;
  }
  std::string conf_path() const { return enroll_dir_ + "/conf_" + kUuid + ".json"; }
  void put(const std::string &text) { kor_test::write_file(conf_path(), text); }
  // The current snapshot's private_ip, or "" when there is none.
  std::string current_ip() {
    struct cnf *c = nullptr;
    if (CNF_get(&c) != 0) return "";
    std::string ip = CNF_get_interface_private_ip(c->conf);
    CNF_rel(&c);
    return ip;
  }
  kor_test::temp_dir dir_;
  std::string enroll_dir_;
};

TEST_F(Cnf, GetBeforeAnyReadFails) {
  // Starts from a non-null value to show that a failing CNF_get writes the null itself; the
  // pointer is never followed.
  struct cnf *c = reinterpret_cast<struct cnf *>(1);
  EXPECT_EQ(CNF_get(&c), -1);
  EXPECT_EQ(c, nullptr);
}

TEST_F(Cnf, ReadResults) {
  struct Case {
    const char *what;
    std::string file;  // empty: no file
    int want;
    bool installs;
    const char *log;
  };
  const Case kCases[] = {
      {"no file", "", CNF_READ_NO_FILE, false, "Accesing to "},
      {"not JSON", "{\"interface\": ", CNF_READ_BAD_JSON, false, "json_load_file("},
      {"NAT type changed", conf_json("10.77.0.1", 6), CNF_READ_NAT_CHANGED, false,
       "NAT type changed. Need to refresh the config."},
      {"mapped address changed", conf_json("10.77.0.1", 4, "203.0.113.8"), CNF_READ_ADDR_CHANGED,
       false, "Mapped address changed. Need to refresh the config."},
      {"no peers", conf_json("10.77.0.1", 4, "203.0.113.7", "[]"), CNF_READ_NO_PEERS, true,
       "No peer found. Let's try refresh the config."},
      {"fits", conf_json(), CNF_READ_OK, true, "Completed to read the config."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // A failed read leaves an earlier snapshot current, so each case starts with an empty manager.
    // Otherwise current_ip() could report what a previous case installed.
    CNF_fini();
    CNF_init();
    if (c.file.empty())
      ::unlink(conf_path().c_str());
    else
      put(c.file);
    band_test::stdout_capture cap;
    EXPECT_EQ(CNF_check_and_read(), c.want);
    EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
    EXPECT_EQ(current_ip().empty(), !c.installs);
  }
}

// Valid JSON that breaks a member check is refused like a file that does
// not parse: nothing installed, no crash in a later accessor.
TEST_F(Cnf, RefusesFilesThatFailMemberChecks) {
  const std::string ep = "{\"address\": \"192.0.2.2\", \"port\": 1, \"type\": \"local\"}";
  const std::string good_peer = peer_json("10.77.0.2", "[" + ep + "]");
  struct Case {
    const char *what;
    std::string file;
  };
  auto with = [&](const std::string &from, const std::string &to) {
    std::string s = conf_json();
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // A missing nat_type or a host name as remote_addr must give CNF_READ_BAD_JSON, so the member
  // checks come before the NAT comparison. Ports 0 and 65536 lie just outside 1..65535. The broken
  // second peer shows that the check goes on past the first one.
  const Case kCases[] = {
      {"root is an array", "[]"},
      {"no interface", "{\"peers\": []}"},
      {"private_ip not dotted", conf_json("10.77.0")},
      {"private_ip empty", conf_json("")},
      {"mask a number", with("\"private_mask\": \"255.255.255.0\"", "\"private_mask\": 24")},
      {"mtu text", with("\"mtu\": 1420", "\"mtu\": \"1420\"")},
      {"mtu zero", with("\"mtu\": 1420", "\"mtu\": 0")},
      {"listen_port 0", with("\"listen_port\": 51820", "\"listen_port\": 0")},
      {"listen_port 65536", with("\"listen_port\": 51820", "\"listen_port\": 65536")},
      {"nat_type missing", with("\"nat_type\": 4, ", "")},
      {"remote_addr not dotted", conf_json("10.77.0.1", 4, "example.org")},
      {"peers an object", conf_json("10.77.0.1", 4, "203.0.113.7", "{}")},
      {"peer without key", conf_json("10.77.0.1", 4, "203.0.113.7",
                                     "[{\"private_ip\": \"10.0.0.2\", \"private_mask\": "
                                     "\"255.255.255.255\", \"device_addresses\": [" +
                                         ep + "]}]")},
      {"no device addresses",
       conf_json("10.77.0.1", 4, "203.0.113.7", "[" + peer_json("10.77.0.2", "[]") + "]")},
      {"endpoint address bad",
       conf_json("10.77.0.1", 4, "203.0.113.7",
                 "[" +
                     peer_json("10.77.0.2",
                               "[{\"address\": \"1.2.3\", \"port\": 1, \"type\": \"local\"}]") +
                     "]")},
      {"endpoint type empty",
       conf_json(
           "10.77.0.1", 4, "203.0.113.7",
           "[" +
               peer_json("10.77.0.2", "[{\"address\": \"1.2.3.4\", \"port\": 1, \"type\": \"\"}]") +
               "]")},
      {"second peer broken", conf_json("10.77.0.1", 4, "203.0.113.7", "[" + good_peer + ", 7]")},
      {"etag a number", conf_json("10.77.0.1", 4, "203.0.113.7", "[" + good_peer + "]", "5")},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    put(c.file);
    band_test::stdout_capture cap;
    EXPECT_EQ(CNF_check_and_read(), CNF_READ_BAD_JSON);
    // No reset is needed between cases because none may install anything; one that did would also
    // make the later cases fail here.
    EXPECT_EQ(current_ip(), "");
  }
}

TEST_F(Cnf, FailedReadKeepsTheCurrentSnapshot) {
  put(conf_json("10.77.0.5"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  // This file parses and passes the member checks but has NAT type 7 against 4, while the next one
  // fails already at parsing. Neither may displace 10.77.0.5.
  put(conf_json("10.77.0.6", 7));
  EXPECT_EQ(CNF_check_and_read(), CNF_READ_NAT_CHANGED);
  put("garbage");
  EXPECT_EQ(CNF_check_and_read(), CNF_READ_BAD_JSON);
  EXPECT_EQ(current_ip(), "10.77.0.5");
}

// The snapshot's JSON carries one reference of ours on top of the
// manager's, so its count shows whether the manager still keeps it. A
// replaced snapshot goes as soon as nobody holds it: at the installation
// that replaces it, or at its last release.
TEST_F(Cnf, ReplacedSnapshotIsFreedOnceNobodyHoldsIt) {
  put(conf_json("10.77.0.1"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  struct cnf *first = nullptr;
  ASSERT_EQ(CNF_get(&first), 0);
  // The extra reference also keeps the JSON object alive after the manager drops its own, so that
  // reading refcount later does not touch freed memory.
  json_t *first_json = json_incref(first->conf);

  put(conf_json("10.77.0.2"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  struct cnf *second = nullptr;
  ASSERT_EQ(CNF_get(&second), 0);
  json_t *second_json = json_incref(second->conf);
  CNF_rel(&second);
  EXPECT_EQ(second_json->refcount, 2u);  // current: kept

  put(conf_json("10.77.0.3"));
  // At this point `first` has been replaced but has one holder, and `second` has just been
  // replaced with none, so only `second` may go.
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  EXPECT_EQ(current_ip(), "10.77.0.3");
  EXPECT_EQ(second_json->refcount, 1u);  // replaced and not held: freed
  // Held: still whole, through a sweep too.
  CNF_nuke();
  EXPECT_STREQ(CNF_get_interface_private_ip(first->conf), "10.77.0.1");
  // Two references: the manager's, kept because of our hold, and the test's own.
  EXPECT_EQ(first_json->refcount, 2u);

  CNF_rel(&first);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(first_json->refcount, 1u);  // the last release freed it
  EXPECT_EQ(current_ip(), "10.77.0.3");
  json_decref(first_json);
  json_decref(second_json);
}

TEST_F(Cnf, NukeNeverFreesTheCurrentSnapshot) {
  put(conf_json("10.77.0.9", 4, "203.0.113.7", "[]"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_NO_PEERS);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  json_t *current_json = json_incref(c->conf);
  // The hold is given back before the sweeps, so being current is the only thing that protects the
  // snapshot from them.
  CNF_rel(&c);
  for (int i = 0; i < 3; i++) CNF_nuke();
  EXPECT_EQ(current_json->refcount, 2u);  // the manager still keeps it
  json_decref(current_json);
  ASSERT_EQ(CNF_get(&c), 0);
  EXPECT_EQ(CNF_get_peer_size(c->conf), 0);
  EXPECT_STREQ(CNF_get_interface_private_ip(c->conf), "10.77.0.9");
  CNF_rel(&c);
}

TEST_F(Cnf, Accessors) {
  struct Case {
    const char *what;
    std::string etag;
    const char *want;  // null: absent
  };
  // The first tag is escaped for both C++ and JSON: the file holds "\"abc\"" and the parsed text
  // is "abc" with its quotes. An HTTP entity tag includes those quotes, so the accessor has to
  // return them.
  const Case kCases[] = {
      {"quoted tag", "\"\\\"abc\\\"\"", "\"abc\""},
      {"empty tag", "\"\"", nullptr},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.what);
    put(conf_json(
        "10.77.0.1", 4, "203.0.113.7",
        "[" + peer_json("10.77.0.2", "[{\"address\": \"1.2.3.4\", \"port\": 9, \"type\": \"x\"}]") +
            "]",
        k.etag));
    ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
    struct cnf *c = nullptr;
    ASSERT_EQ(CNF_get(&c), 0);
    EXPECT_EQ(CNF_get_interface_mtu(c->conf), 1420);
    EXPECT_EQ(CNF_get_interface_listen_port(c->conf), 51820);
    EXPECT_STREQ(CNF_get_interface_private_mask(c->conf), "255.255.255.0");
    EXPECT_EQ(cnf_get_interface_nat_type_by_obj(c->conf), 4);
    EXPECT_STREQ(cnf_get_interface_remote_addr_by_obj(c->conf), "203.0.113.7");
    EXPECT_EQ(CNF_get_peer_size(c->conf), 1);
    if (k.want == nullptr)
      EXPECT_EQ(cnf_get_etag(c->conf), nullptr);
    else
      EXPECT_STREQ(cnf_get_etag(c->conf), k.want);
    CNF_rel(&c);
  }
  // No "etag" member at all: no tag either.
  put(conf_json().substr(0, conf_json().rfind(", \"etag\"")) + "}");
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  EXPECT_EQ(cnf_get_etag(c->conf), nullptr);
  CNF_rel(&c);
}

TEST_F(Cnf, FillIfacePeer) {
  // The three entries cover a relay, a port wider than 16 bits, and a type that differs from
  // "proxy" only in case.
  std::string eps =
      "[{\"address\": \"198.51.100.1\", \"port\": 82, \"type\": \"proxy\"},"
      " {\"address\": \"192.0.2.9\", \"port\": 70000, \"type\": \"local\"},"
      " {\"address\": \"192.0.2.10\", \"port\": 5, \"type\": \"Proxy\"}]";
  std::string many = "[";
  for (int i = 0; i < 18; i++)
    many += std::string(i ? "," : "") + "{\"address\": \"10.9.0." + std::to_string(i + 1) +
            "\", \"port\": " + std::to_string(1000 + i) + ", \"type\": \"local\"}";
  many += "]";
  const std::string key = band_test::random_key_b64(5);
  put(conf_json(
      "10.77.0.1", 4, "203.0.113.7",
      "[" + peer_json("10.77.0.2", eps, key) + ", " + peer_json("10.77.0.3", many) + "]"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);

  wireguard_iface_peer p;
  wireguard_iface_peer_init(&p);
  ASSERT_EQ(CNF_fill_iface_peer(c->conf, &p, 0), 0);
  EXPECT_STREQ(p.public_key, key.c_str());
  EXPECT_EQ(p.allowed_ip, htonl(0x0a4d0002));
  EXPECT_EQ(p.private_ip, p.allowed_ip);
  EXPECT_EQ(p.allowed_mask, 0xffffffffu);
  ASSERT_EQ(p.n_endpoints, 3);
  EXPECT_TRUE(p.endpoints[0].proxy);
  EXPECT_EQ(p.endpoints[0].addr, htonl(0xc6336401));
  EXPECT_EQ(p.endpoints[0].port, 82);
  EXPECT_FALSE(p.endpoints[1].proxy);
  // The file check lets 70000 through and the peer gets its low 16 bits: 70000 - 65536 = 4464.
  EXPECT_EQ(p.endpoints[1].port, 70000 & 0xffff);
  EXPECT_FALSE(p.endpoints[2].proxy);  // "Proxy" is not a relay
  EXPECT_EQ(p.keepalive, WIREGUARD_IFACE_KEEPALIVE_UNSET);

  wireguard_iface_peer q;
  wireguard_iface_peer_init(&q);
  {
    band_test::stdout_capture cap;
    ASSERT_EQ(CNF_fill_iface_peer(c->conf, &q, 1), 0);
    // Two endpoints are dropped, yet the warning comes once per peer rather than once per
    // endpoint.
    EXPECT_EQ(band_test::count_lines(cap.text(), "only the first 16"), 1) << cap.text();
  }
  ASSERT_EQ(q.n_endpoints, 16);
  EXPECT_EQ(q.endpoints[15].addr, htonl(0x0a090010));
  EXPECT_EQ(q.endpoints[15].port, 1015);

  wireguard_iface_peer r;
  wireguard_iface_peer_init(&r);
  // The snapshot has peers 0 and 1, so 2 is the first index past the end. A refused index must add
  // no endpoints to the prepared peer.
  EXPECT_EQ(CNF_fill_iface_peer(c->conf, &r, 2), -1);
  EXPECT_EQ(CNF_fill_iface_peer(c->conf, &r, -1), -1);
  EXPECT_EQ(r.n_endpoints, 0);
  CNF_rel(&c);
}

// The snapshot keeps a peer in a compact text of its own; whatever the key
// text holds (spaces, digits, colons: it is checked only when the peer is
// made) comes back as it was, and so do the fields in front of it.
TEST_F(Cnf, CompactPeerTextKeepsOddKeysWhole) {
  const std::string eps = "[{\"address\": \"192.0.2.7\", \"port\": 9, \"type\": \"proxy\"}]";
  // The key contains something shaped like an address and port, plus spaces. Splitting that ran on
  // into the key would show up as an extra endpoint or a shortened key.
  const std::string odd = "P1.2.3.4:5 not a key 6";
  put(conf_json("10.77.0.1", 4, "203.0.113.7", "[" + peer_json("10.77.0.9", eps, odd) + "]"));
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  struct cnf *c = nullptr;
  ASSERT_EQ(CNF_get(&c), 0);
  wireguard_iface_peer p;
  wireguard_iface_peer_init(&p);
  ASSERT_EQ(CNF_fill_iface_peer(c->conf, &p, 0), 0);
  EXPECT_STREQ(p.public_key, odd.c_str());
  EXPECT_EQ(p.private_ip, htonl(0x0a4d0009));
  ASSERT_EQ(p.n_endpoints, 1);
  EXPECT_TRUE(p.endpoints[0].proxy);
  EXPECT_EQ(p.endpoints[0].addr, htonl(0xc0000207));
  EXPECT_EQ(p.endpoints[0].port, 9);
  CNF_rel(&c);
}

TEST(CnfIfaddrWanted, Filters) {
  struct Case {
    const char *addr;
    bool want;
  };
  static const Case kCases[] = {
      {"127.0.0.1", false},  {"127.0.0.2", true},      {"169.254.10.1", false},
      {"169.255.0.1", true}, {"198.18.0.1", false},    {"198.19.255.254", false},
      {"198.20.0.1", true},  {"198.17.255.255", true}, {"10.0.0.2", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.addr);
    struct in_addr a;
    ASSERT_EQ(inet_pton(AF_INET, c.addr, &a), 1);
    EXPECT_EQ(cnf_ifaddr_wanted(a.s_addr), c.want);
  }
}

TEST(CnfGetifaddrs, EndsWithTheMappedAddressEvenWhenLocal) {
  band_test::init_log();
  band_test::stun_stub(4, "127.0.0.1");  // never reported as local, always as mapped
  kor::json_ref a{cnf_getifaddrs()};
  band_test::stun_stub_off();
  ASSERT_TRUE(a);
  ASSERT_GE(json_array_size(a.get()), 1u);
  for (size_t i = 0; i + 1 < json_array_size(a.get()); i++)
    EXPECT_STRNE(json_string_value(json_array_get(a.get(), i)), "127.0.0.1");
  EXPECT_STREQ(json_string_value(json_array_get(a.get(), json_array_size(a.get()) - 1)),
               "127.0.0.1");
}

// Readers hold, read and release while a writer installs and prunes; meant
// for the ThreadSanitizer build, and a use-after-free check under ASan.
TEST_F(Cnf, ReadersAndWriterOnSeveralThreads) {
  put(conf_json("10.77.0.1"));
  // Installed before the readers start, so that they find a snapshot from their first CNF_get on.
  ASSERT_EQ(CNF_check_and_read(), CNF_READ_OK);
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        struct cnf *c = nullptr;
        if (CNF_get(&c) != 0) continue;
        const char *ip = CNF_get_interface_private_ip(c->conf);
        // Every file in this test uses an address in 10.77.0.x, so the prefix must hold whichever
        // snapshot the reader got.
        EXPECT_EQ(strncmp(ip, "10.77.0.", 8), 0);
        wireguard_iface_peer p;
        wireguard_iface_peer_init(&p);
        EXPECT_EQ(CNF_fill_iface_peer(c->conf, &p, 0), 0);
        CNF_rel(&c);
        reads++;
      }
    });
  }
  band_test::stdout_capture quiet;  // the writer logs every read
  for (int i = 0; i < 200; i++) {
    // The last octet runs from 1 to 200, so each install brings a different, valid address.
    put(conf_json("10.77.0." + std::to_string(1 + i % 200)));
    EXPECT_EQ(CNF_check_and_read(), CNF_READ_OK);
    if (i % 10 == 0) CNF_nuke();
  }
  // The 200 installs may finish before the readers have run much, so wait until they have really
  // read. This is an EXPECT because leaving early would destroy joinable threads, which ends the
  // process.
  EXPECT_TRUE(kor_test::wait_until(10s, [&] { return reads.load() > 100; }));
  stop = true;
  // The readers use locals of this function and the manager's lock, so they must end before the
  // function returns and TearDown calls CNF_fini.
  for (auto &t : readers) t.join();
  CNF_nuke();
}

}  // namespace
