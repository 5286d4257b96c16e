// The Windows adapter against the test double of wintun.dll: the loader's
// refusals and what they tell a user, the log callback, the set-up steps
// through IP Helper and their read-backs, the bridge in both directions,
// its drops, and the close while the reader thread waits.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_stop_win32.h"
#include "korvane_tunnel_iface.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "odr_win32.h"
#include "vset.h"
#include "vsock.h"
#include "vtc_log.h"
#include "win_test.h"
#include "wintun_double.h"
#include "wsa_double.h"

using namespace std::chrono_literals;
using kor_wintest::exe_dir;
using kor_wintest::temp_dir;

const char *wintun_adapter_name(void) { return "Korvane"; }
// The settings' GUID text, as a test sets it.
static std::string test_adapter_guid = VSET_ADAPTER_GUID_DEFAULT;
const char *wintun_adapter_guid(void) { return test_adapter_guid.c_str(); }

namespace {

const char *const kEntryPoints[] = {
    "WintunCreateAdapter",       "WintunCloseAdapter",         "WintunOpenAdapter",
    "WintunGetAdapterLUID",      "WintunGetRunningDriverVersion", "WintunDeleteDriver",
    "WintunSetLogger",           "WintunStartSession",         "WintunEndSession",
    "WintunGetReadWaitEvent",    "WintunReceivePacket",        "WintunReleaseReceivePacket",
    "WintunAllocateSendPacket",  "WintunSendPacket",
};

// Places the probe program and `dll` (none when empty) as wintun.dll in a
// directory of their own and runs the probe from `cwd` (its own directory
// when empty).
kor_wintest::run_result probe(const temp_dir &dir, const std::wstring &dll,
                              const std::wstring &cwd = L"") {
  const std::wstring exe = dir.wpath() + L"\\wintun_probe.exe";
  EXPECT_TRUE(kor_wintest::copy_file(exe_dir() + L"wintun_probe.exe", exe));
  if (!dll.empty()) {
    EXPECT_TRUE(kor_wintest::copy_file(dll, dir.wpath() + L"\\wintun.dll"));
  }
  return kor_wintest::run(L"\"" + exe + L"\"", cwd.empty() ? dir.wpath() : cwd);
}

// The system's text for `e` and the code, as the messages end.
std::string err_text(DWORD e) {
  std::string t = odr_win32_strerror(e);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t + " (" + std::to_string(e) + ")";
}

}  // namespace

TEST(WintunLoader, OnlyBesideTheProgram) {
  temp_dir with, without, elsewhere;
  kor_wintest::run_result r = probe(with, exe_dir() + L"wintun.dll");
  EXPECT_NE(r.out.find("rc=0 loaded=1"), std::string::npos) << r.out;

  // A wintun.dll in the current directory only is not looked at.
  ASSERT_TRUE(kor_wintest::copy_file(exe_dir() + L"wintun.dll", elsewhere.wpath() + L"\\wintun.dll"));
  r = probe(without, L"", elsewhere.wpath());
  EXPECT_NE(r.out.find("rc=-1 loaded=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: LoadLibraryExW() failed for wintun.dll: 126\n"),
            std::string::npos)
      << r.out;
  // ... and the next line says where it was looked for and what to put there.
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: wintun.dll was not found next to "
                       "wintun_probe.exe (" +
                       without.path() + ") or in the system folder (" +
                       kor_wintest::narrow(std::wstring(sys, n)) +
                       "). Install Wintun 0.14 or later (amd64) next to wintun_probe.exe.\n"),
            std::string::npos)
      << r.out;
}

// A file that is there but cannot serve: each refusal names the file and
// what to put in its place.
TEST(WintunLoader, RefusalsNameTheFileAndTheWintunNeeded) {
  // The double with its machine field made another processor's.
  const std::string dbl = kor_wintest::read_file(exe_dir() + L"wintun.dll");
  ASSERT_GT(dbl.size(), 0x40u);
  auto with_machine = [&](uint16_t m) {
    std::string d = dbl;
    uint32_t pe;
    memcpy(&pe, d.data() + 0x3c, 4);
    memcpy(d.data() + pe + 4, &m, 2);
    return d;
  };
  struct Case {
    std::string content;  // empty: the double lacking its 12th entry point
    std::string why;
  };
  const Case cases[] = {
      {"this is no DLL\r\n", "is not a Windows DLL"},
      {with_machine(0x14c), "is a 32-bit (x86) DLL; korvane needs the 64-bit one"},
      {with_machine(0xaa64), "is a DLL for ARM64; korvane needs the one for amd64"},
      {"", "lacks the entry point WintunAllocateSendPacket: it is older than Wintun 0.14, or "
           "not Wintun's"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    temp_dir dir;
    kor_wintest::run_result r;
    if (c.content.empty()) {
      r = probe(dir, exe_dir() + L"wintun-missing\\12\\wintun.dll");
    } else {
      kor_wintest::write_file(dir.wpath() + L"\\wintun.dll", c.content);
      r = probe(dir, L"");
    }
    EXPECT_NE(r.out.find("rc=-1 loaded=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: " + dir.path() + "\\wintun.dll " + c.why +
                         ". Install Wintun 0.14 or later (amd64) in its place.\n"),
              std::string::npos)
        << r.out;
  }
}

TEST(WintunLoader, MissingEntryPointRefusedAndUnloaded) {
  for (unsigned i = 0; i < 14; i++) {
    SCOPED_TRACE(kEntryPoints[i]);
    temp_dir dir;
    const kor_wintest::run_result r =
        probe(dir, exe_dir() + L"wintun-missing\\" + std::to_wstring(i) + L"\\wintun.dll");
    EXPECT_NE(r.out.find("rc=-1 loaded=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("band [ERROR] BANDEC_XXXXX: GetProcAddress() failed: 127\n"),
              std::string::npos)
        << r.out;
  }
}

namespace {

// The adapter's interface as IP Helper and the registry would show it.
// A step's call fails with its `*_fail` code, or, with its `*_no_effect`
// set, "succeeds" without changing anything.
struct fake_if {
  std::vector<MIB_UNICASTIPADDRESS_ROW> addrs;  // its IPv4 rows
  DWORD delete_fail = NO_ERROR;
  bool delete_no_effect = false;
  bool create_no_effect = false;
  ULONG mtu4 = 65535, mtu6 = 65535;
  bool has_ipv6 = true;
  DWORD get_if_fail = NO_ERROR, set_if_fail = NO_ERROR;
  int set_if_fail_family = AF_INET;
  bool set_if_no_effect = false;
  int set_if_calls = 0;
  ULONG v4_site_prefix_seen = 99;  // SitePrefixLength of the last IPv4 set
  DWORD guid_fail = NO_ERROR;
  DWORD dns = 1, netbios = 0;
  DWORD dns_fail = NO_ERROR, netbios_fail = NO_ERROR;
  bool dns_no_effect = false, netbios_no_effect = false;
};

// The double, loaded as the program will load it, with its control calls;
// band_vl's records go to a file the test reads back.
class WintunTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ODR_libinit();
    vtc_loginit();
  }

  void SetUp() override {
    dll_ = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    ASSERT_NE(dll_, nullptr);
    get(state_, "kortest_state");
    get(push_rx_, "kortest_push_rx");
    get(pop_tx_, "kortest_pop_tx");
    get(log_, "kortest_log");
    get(fail_, "kortest_fail");
    get(set_version_, "kortest_set_version");
    kortest_reset_fn reset;
    get(reset, "kortest_reset");
    reset();
    band_vl = vtc_logopen("band", nullptr);
    fp_ = tmpfile();
    band_vl->fp = fp_;
    saved_ip_ = wintun_ip;
    wintun_ip = fake_ops();
    create_result = NO_ERROR;
    luid_result = NO_ERROR;
    rows.clear();
    fake = fake_if{};
    test_adapter_guid = VSET_ADAPTER_GUID_DEFAULT;
    saved_admin_ = wintun_is_admin;
    wintun_is_admin = [] { return true; };
    ResetEvent(korvane_stop_event());  // left set by a stop test before
  }

  void TearDown() override {
    korvane_tunnel_iface_close();
    wintun_ip = saved_ip_;
    wintun_is_admin = saved_admin_;
    vtc_logclose(band_vl);
    band_vl = nullptr;
    fclose(fp_);
    FreeLibrary(dll_);
  }

  template <typename F>
  void get(F &f, const char *name) {
    f = reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(dll_, name)));
    ASSERT_NE(f, nullptr) << name;
  }

  void clear_log() {
    fclose(fp_);
    fp_ = tmpfile();
    band_vl->fp = fp_;
  }
  std::string log_text() { return kor_test::read_stream(fp_); }
  // The records without their date and elapsed columns.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const std::string t = log_text();
    size_t pos = 0;
    while (pos < t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) nl = t.size();
      const std::string line = t.substr(pos, nl - pos);
      const size_t b = line.find("] ");
      out.push_back(b == std::string::npos ? line : line.substr(b + 2));
      pos = nl + 1;
    }
    return out;
  }

  wintun_double_state state() {
    wintun_double_state s{};
    state_(&s);
    return s;
  }

  static inline fake_if fake;
  static constexpr GUID kIfGuid = {0x0a0b0c0d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

  static bool is_ours(const NET_LUID *luid) { return luid->Value == 0x0006008000000000ULL; }
  static MIB_UNICASTIPADDRESS_ROW v4_row(const char *ip, int prefix) {
    MIB_UNICASTIPADDRESS_ROW r{};
    r.InterfaceLuid.Value = 0x0006008000000000ULL;
    r.Address.Ipv4.sin_family = AF_INET;
    r.Address.Ipv4.sin_addr.s_addr = inet_addr(ip);
    r.OnLinkPrefixLength = UINT8(prefix);
    return r;
  }

  static wintun_ip_ops fake_ops() {
    wintun_ip_ops o{};
    o.init_row = [](MIB_UNICASTIPADDRESS_ROW *row) {
      memset(row, 0, sizeof *row);
      row->ValidLifetime = 0xffffffff;  // what the system's initialiser sets, in part
      row->PreferredLifetime = 0xffffffff;
    };
    o.luid_to_index = [](const NET_LUID *luid, NET_IFINDEX *index) -> DWORD {
      if (luid_result != NO_ERROR) return luid_result;
      if (!is_ours(luid)) return ERROR_FILE_NOT_FOUND;
      *index = 17;
      return NO_ERROR;
    };
    o.luid_to_guid = [](const NET_LUID *luid, GUID *guid) -> DWORD {
      if (fake.guid_fail != NO_ERROR) return fake.guid_fail;
      if (!is_ours(luid)) return ERROR_FILE_NOT_FOUND;
      *guid = kIfGuid;
      return NO_ERROR;
    };
    o.create_row = [](const MIB_UNICASTIPADDRESS_ROW *row) -> DWORD {
      rows.push_back(*row);
      // "Already exists": another program has just given it.
      if (create_result == ERROR_OBJECT_ALREADY_EXISTS) fake.addrs.push_back(*row);
      if (create_result != NO_ERROR) return create_result;
      if (!fake.create_no_effect) fake.addrs.push_back(*row);
      return NO_ERROR;
    };
    o.delete_row = [](const MIB_UNICASTIPADDRESS_ROW *row) -> DWORD {
      if (fake.delete_fail != NO_ERROR) return fake.delete_fail;
      if (fake.delete_no_effect) return NO_ERROR;
      for (auto it = fake.addrs.begin(); it != fake.addrs.end(); ++it) {
        if (it->Address.Ipv4.sin_addr.s_addr == row->Address.Ipv4.sin_addr.s_addr) {
          fake.addrs.erase(it);
          return NO_ERROR;
        }
      }
      return ERROR_NOT_FOUND;
    };
    o.list_rows = [](const NET_LUID *luid, std::vector<MIB_UNICASTIPADDRESS_ROW> *out) -> DWORD {
      out->clear();
      if (is_ours(luid)) *out = fake.addrs;
      return NO_ERROR;
    };
    o.get_interface = [](MIB_IPINTERFACE_ROW *row) -> DWORD {
      if (!is_ours(&row->InterfaceLuid)) return ERROR_NOT_FOUND;
      if (fake.get_if_fail != NO_ERROR) return fake.get_if_fail;
      if (row->Family == AF_INET6 && !fake.has_ipv6) return ERROR_NOT_FOUND;
      row->NlMtu = row->Family == AF_INET ? fake.mtu4 : fake.mtu6;
      row->SitePrefixLength = 64;  // what the system hands back for IPv4 too
      return NO_ERROR;
    };
    o.set_interface = [](MIB_IPINTERFACE_ROW *row) -> DWORD {
      fake.set_if_calls++;
      if (fake.set_if_fail != NO_ERROR && row->Family == fake.set_if_fail_family)
        return fake.set_if_fail;
      if (row->Family == AF_INET) fake.v4_site_prefix_seen = row->SitePrefixLength;
      if (fake.set_if_no_effect) return NO_ERROR;
      (row->Family == AF_INET ? fake.mtu4 : fake.mtu6) = row->NlMtu;
      return NO_ERROR;
    };
    o.set_dns_registration = [](const GUID *g, DWORD on) -> DWORD {
      if (memcmp(g, &kIfGuid, sizeof *g) != 0) return ERROR_FILE_NOT_FOUND;
      if (fake.dns_fail != NO_ERROR) return fake.dns_fail;
      if (!fake.dns_no_effect) fake.dns = on;
      return NO_ERROR;
    };
    o.get_dns_registration = [](const GUID *, DWORD *on) -> DWORD {
      *on = fake.dns;
      return NO_ERROR;
    };
    o.set_netbios = [](const GUID *g, DWORD v) -> DWORD {
      if (memcmp(g, &kIfGuid, sizeof *g) != 0) return ERROR_FILE_NOT_FOUND;
      if (fake.netbios_fail != NO_ERROR) return fake.netbios_fail;
      if (!fake.netbios_no_effect) fake.netbios = v;
      return NO_ERROR;
    };
    o.get_netbios = [](const GUID *, DWORD *v) -> DWORD {
      *v = fake.netbios;
      return NO_ERROR;
    };
    return o;
  }
  static inline DWORD create_result;
  static inline DWORD luid_result;
  static inline std::vector<MIB_UNICASTIPADDRESS_ROW> rows;

  HMODULE dll_ = nullptr;
  kortest_state_fn state_;
  kortest_push_rx_fn push_rx_;
  kortest_pop_tx_fn pop_tx_;
  kortest_log_fn log_;
  kortest_fail_fn fail_;
  kortest_set_version_fn set_version_;
  FILE *fp_ = nullptr;
  wintun_ip_ops saved_ip_;
  bool (*saved_admin_)(void) = nullptr;
};

}  // namespace

TEST_F(WintunTest, LoggerLevelsAndLengths) {
  ASSERT_EQ(wintun_init(), 0);
  EXPECT_EQ(state().logger_set, 1);
  struct Case {
    int level;
    std::wstring msg;
    std::string want;  // empty: nothing logged
  };
  const std::string k1023(1023, 'a');
  const Case cases[] = {
      {WINTUN_LOG_INFO, L"Adapter up", "band [INFO] wintun: Adapter up"},
      {WINTUN_LOG_WARN, L"Slow", "band [WARN] BANDEC_XXXXX: wintun: Slow"},
      {WINTUN_LOG_ERR, L"Broken", "band [ERROR] BANDEC_XXXXX: wintun: Broken"},
      {7, L"Odd", "band [ERROR] BANDEC_XXXXX: wintun: Odd"},
      {-1, L"Neg", "band [ERROR] BANDEC_XXXXX: wintun: Neg"},
      {WINTUN_LOG_INFO, L"", ""},
      {WINTUN_LOG_INFO, std::wstring(1023, L'a'), "band [INFO] wintun: " + k1023},
      {WINTUN_LOG_INFO, std::wstring(1024, L'a'), "band [INFO] wintun: " + k1023},
      {WINTUN_LOG_INFO, std::wstring(5000, L'a'), "band [INFO] wintun: " + k1023},
      // 1022 letters and a two-byte one: cut before the letter, not inside.
      {WINTUN_LOG_INFO, std::wstring(1022, L'a') + L"\u00e9",
       "band [INFO] wintun: " + std::string(1022, 'a')},
      {WINTUN_LOG_ERR, L"Zugriff verweigert \u00fc",
       "band [ERROR] BANDEC_XXXXX: wintun: Zugriff verweigert \xc3\xbc"},
      {WINTUN_LOG_ERR, std::wstring(L"bad ") + wchar_t(0xdc00), ""},  // not convertible
  };
  for (const Case &c : cases) {
    clear_log();
    log_(c.level, c.msg.c_str());  // through the registered callback
    const std::vector<std::string> lines = log_lines();
    if (c.want.empty()) {
      EXPECT_TRUE(lines.empty()) << c.level << " " << log_text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << log_text();
      EXPECT_EQ(lines[0], c.want);
    }
  }
}

// The row's defaults, as the system's initialiser documents them.
TEST(WintunAddress, RowDefaults) {
  MIB_UNICASTIPADDRESS_ROW row;
  memset(&row, 0x5a, sizeof row);
  wintun_ip.init_row(&row);
  EXPECT_EQ(row.PrefixOrigin, IpPrefixOriginUnchanged);
  EXPECT_EQ(row.SuffixOrigin, IpSuffixOriginUnchanged);
  EXPECT_EQ(row.ValidLifetime, 0xffffffffu);
  EXPECT_EQ(row.PreferredLifetime, 0xffffffffu);
  EXPECT_EQ(row.OnLinkPrefixLength, 0xff);
  EXPECT_EQ(row.SkipAsSource, FALSE);
  EXPECT_EQ(row.InterfaceLuid.Value, 0u);
  EXPECT_EQ(row.Address.Ipv4.sin_addr.s_addr, 0u);
  EXPECT_EQ(row.DadState, 0);
  // The system's own list: the loopback interface has 127.0.0.1/8; the
  // double's adapter is no interface here.
  NET_LUID lo{};
  ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &lo), NO_ERROR);
  std::vector<MIB_UNICASTIPADDRESS_ROW> list(3);
  ASSERT_EQ(wintun_ip.list_rows(&lo, &list), DWORD(NO_ERROR));
  bool found = false;
  for (const MIB_UNICASTIPADDRESS_ROW &r : list) {
    EXPECT_EQ(r.Address.si_family, AF_INET);
    EXPECT_EQ(r.InterfaceLuid.Value, lo.Value);
    if (r.Address.Ipv4.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      found = true;
      EXPECT_EQ(r.OnLinkPrefixLength, 8);
    }
  }
  EXPECT_TRUE(found);
  NET_LUID none{};
  none.Value = 0x0006008000000000ULL;
  ASSERT_EQ(wintun_ip.list_rows(&none, &list), DWORD(NO_ERROR));
  EXPECT_TRUE(list.empty());
}

TEST(WintunMask, PrefixLength) {
  const struct {
    const char *mask;
    int want;
  } cases[] = {
      {"255.255.255.0", 24}, {"255.255.0.0", 16},       {"255.0.255.0", 16},
      {"255.255.255.255", 32}, {"not a mask", 32},      {"0.0.0.0", 0},
      {"255.255.255.252", 30}, {"128.0.0.0", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(mask_prefix_length(c.mask), c.want) << c.mask;
}

TEST_F(WintunTest, BringUpThroughIpHelper) {
  set_version_(0x5A0E7F00);
  // What an earlier band left: another address, and ours with another
  // prefix. Both go; ours comes back with the band's prefix.
  fake.addrs = {v4_row("10.9.0.2", 16), v4_row("10.7.0.5", 16)};
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  const wintun_double_state s = state();
  EXPECT_EQ(std::wstring(s.adapter_name), L"Korvane");
  EXPECT_EQ(std::wstring(s.tunnel_type), L"Korvane Wintun");
  EXPECT_EQ(memcmp(&s.guid, &WINTUN_ADAPTER_GUID, sizeof s.guid), 0);
  EXPECT_EQ(s.capacity, 0x400000u);
  EXPECT_EQ(log_lines()[0], "band [INFO] wintun v14.0 loaded.");

  ASSERT_EQ(rows.size(), 1u);
  const MIB_UNICASTIPADDRESS_ROW &row = rows[0];
  EXPECT_EQ(row.InterfaceLuid.Value, 0x0006008000000000ULL);
  EXPECT_EQ(row.Address.Ipv4.sin_family, AF_INET);
  EXPECT_EQ(row.Address.Ipv4.sin_addr.s_addr, inet_addr("10.7.0.5"));
  EXPECT_EQ(row.OnLinkPrefixLength, 24);
  EXPECT_EQ(row.DadState, IpDadStatePreferred);
  EXPECT_EQ(row.ValidLifetime, 0xffffffffu);  // left as initialised
  ASSERT_EQ(fake.addrs.size(), 1u);
  EXPECT_EQ(fake.addrs[0].Address.Ipv4.sin_addr.s_addr, inet_addr("10.7.0.5"));

  // The MTU of both families, IPv4's set without a site prefix (which the
  // system refuses there); DNS registration and NetBIOS off.
  EXPECT_EQ(fake.mtu4, 1420u);
  EXPECT_EQ(fake.mtu6, 1420u);
  EXPECT_EQ(fake.v4_site_prefix_seen, 0u);
  EXPECT_EQ(fake.dns, 0u);
  EXPECT_EQ(fake.netbios, WINTUN_NETBIOS_DISABLED);
  korvane_tunnel_iface_close();

  // A second run finds everything as it should be and keeps it; an
  // interface without IPv6 has only the IPv4 MTU; a band MTU below IPv6's
  // least gives IPv6 that least.
  rows.clear();
  fake.has_ipv6 = false;
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(fake.addrs.size(), 1u);
  korvane_tunnel_iface_close();
  fake.has_ipv6 = true;
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1200), ODR_BAD_SOCKET)
      << log_text();
  EXPECT_EQ(fake.mtu4, 1200u);
  EXPECT_EQ(fake.mtu6, ULONG(WINTUN_IPV6_MIN_MTU));
}

TEST(WintunGuid, ParseSettingsText) {
  GUID g{};
  ASSERT_TRUE(wintun_parse_guid(VSET_ADAPTER_GUID_DEFAULT, &g));
  EXPECT_EQ(memcmp(&g, &WINTUN_ADAPTER_GUID, sizeof g), 0);  // the two defaults agree
  ASSERT_TRUE(wintun_parse_guid("A1B2C3D4-E5F6-0718-e9fa-0b1c2d3e4f50", &g));
  EXPECT_EQ(g.Data1, 0xA1B2C3D4u);
  EXPECT_EQ(g.Data2, 0xE5F6);
  EXPECT_EQ(g.Data3, 0x0718);
  const BYTE d4[8] = {0xE9, 0xFA, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x50};
  EXPECT_EQ(memcmp(g.Data4, d4, sizeof d4), 0);
  for (const char *bad : {"", "{6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e48}",
                          "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e4", "6f1c3e2a 8b4d-4f57-9a0e-3d2b7c915e48",
                          "6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e4x", "6f1c3e2a-8b4d--f57-9a0e-3d2b7c915e48"})
    EXPECT_FALSE(wintun_parse_guid(bad, &g)) << bad;
  EXPECT_FALSE(wintun_parse_guid(nullptr, &g));
}

TEST_F(WintunTest, AdapterGuidFromSettings) {
  test_adapter_guid = "00112233-4455-6677-8899-aabbccddeeff";
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  const GUID want = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  const wintun_double_state st = state();
  EXPECT_EQ(memcmp(&st.guid, &want, sizeof want), 0);
}

TEST_F(WintunTest, BringUpFailures) {
  // The address given meanwhile by someone else is fine.
  create_result = ERROR_OBJECT_ALREADY_EXISTS;
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.0.0", 1400), ODR_BAD_SOCKET);
  korvane_tunnel_iface_close();

  struct Case {
    std::function<void()> arrange;
    std::vector<std::string> want;  // the last records
  };
  const std::string mtu_read_back =
      "band [ERROR] BANDEC_XXXXX: The adapter's IPv4 MTU reads back as 65535 after "
      "SetIpInterfaceEntry set 1420";
  const Case cases[] = {
      {[&] { fail_(KORTEST_FAIL_CREATE, ERROR_ACCESS_DENIED); },
       {"band [ERROR] BANDEC_XXXXX: Failed to create Korvane Wintun adapter 5: the tunnel "
        "needs administrator rights; run korvane from an administrator console",
        "band [ERROR] wintun_alloc() failed."}},
      {[&] { fail_(KORTEST_FAIL_CREATE, ERROR_GEN_FAILURE); },
       {"band [ERROR] BANDEC_XXXXX: Failed to create Korvane Wintun adapter 31",
        "band [ERROR] wintun_alloc() failed."}},
      {[&] { test_adapter_guid = "{6f1c3e2a-8b4d-4f57-9a0e-3d2b7c915e48}"; },
       {"band [ERROR] BANDEC_XXXXX: Failed to create Korvane Wintun adapter 87",
        "band [ERROR] wintun_alloc() failed."}},
      {[&] { luid_result = ERROR_FILE_NOT_FOUND; },
       {"band [ERROR] BANDEC_XXXXX: Failed to find the adapter's interface: 2",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.guid_fail = ERROR_FILE_NOT_FOUND; },
       {"band [ERROR] BANDEC_XXXXX: ConvertInterfaceLuidToGuid failed: " + err_text(2),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { create_result = ERROR_INVALID_PARAMETER; },
       {"band [ERROR] BANDEC_XXXXX: Failed to set IP address: 87",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.create_no_effect = true; },
       {"band [ERROR] BANDEC_XXXXX: The adapter's IPv4 addresses read back as none after "
        "CreateUnicastIpAddressEntry set 10.7.0.5/24",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] {
         fake.addrs = {v4_row("10.9.0.2", 16)};
         fake.delete_fail = ERROR_ACCESS_DENIED;
       },
       {"band [ERROR] BANDEC_XXXXX: DeleteUnicastIpAddressEntry failed for 10.9.0.2/16: " +
            err_text(5),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] {
         fake.addrs = {v4_row("10.9.0.2", 16)};
         fake.delete_no_effect = true;
       },
       {"band [ERROR] BANDEC_XXXXX: The adapter's IPv4 addresses read back as 10.9.0.2/16, "
        "10.7.0.5/24 after CreateUnicastIpAddressEntry set 10.7.0.5/24",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.get_if_fail = ERROR_NOT_FOUND; },
       {"band [ERROR] BANDEC_XXXXX: GetIpInterfaceEntry failed for IPv4: " + err_text(1168),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.set_if_fail = ERROR_INVALID_PARAMETER; },
       {"band [ERROR] BANDEC_XXXXX: SetIpInterfaceEntry failed for the IPv4 MTU 1420: " +
            err_text(87),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] {
         fake.set_if_fail = ERROR_INVALID_PARAMETER;
         fake.set_if_fail_family = AF_INET6;
       },
       {"band [ERROR] BANDEC_XXXXX: SetIpInterfaceEntry failed for the IPv6 MTU 1420: " +
            err_text(87),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.set_if_no_effect = true; },
       {mtu_read_back, "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.dns_fail = ERROR_ACCESS_DENIED; },
       {"band [ERROR] BANDEC_XXXXX: Turning DNS registration off for the adapter failed: " +
            err_text(5),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.dns_no_effect = true; },
       {"band [ERROR] BANDEC_XXXXX: The adapter's DNS registration reads back as on after it "
        "was turned off",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.netbios_fail = ERROR_ACCESS_DENIED; },
       {"band [ERROR] BANDEC_XXXXX: Turning NetBIOS over TCP/IP off for the adapter failed: " +
            err_text(5),
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fake.netbios_no_effect = true; },
       {"band [ERROR] BANDEC_XXXXX: The adapter's NetBIOS option reads back as 0 after it was "
        "set to 2 (off)",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fail_(KORTEST_FAIL_SESSION, ERROR_GEN_FAILURE); },
       {"band [ERROR] BANDEC_XXXXX: Failed to create adapter",
        "band [ERROR] wintun_set_address() failed."}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.want[0]);
    clear_log();
    create_result = NO_ERROR;
    luid_result = NO_ERROR;
    fake = fake_if{};
    test_adapter_guid = VSET_ADAPTER_GUID_DEFAULT;
    c.arrange();
    const wintun_double_state before = state();
    EXPECT_EQ(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET);
    // A failed start leaves no adapter behind.
    const wintun_double_state after = state();
    EXPECT_EQ(after.adapters_created - after.adapters_closed,
              before.adapters_created - before.adapters_closed);
    EXPECT_EQ(band_wintun_adapter, nullptr);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u) << log_text();
    lines.erase(lines.begin(), lines.end() - 2);
    EXPECT_EQ(lines, c.want);
    korvane_tunnel_iface_close();
  }
}

namespace {

using kor_wintest::loopback_udp;

// An IPv4 packet of `len` bytes whose bytes 4-5 carry `seq`.
std::vector<BYTE> numbered_packet(size_t len, int seq) {
  std::vector<BYTE> p(len, BYTE(seq));
  p[0] = 0x45;
  p[4] = BYTE(seq >> 8);
  p[5] = BYTE(seq);
  return p;
}

}  // namespace

// The main loop serves the rings itself: what it reads is the adapter's
// packet, byte for byte; what it writes lands in the send ring; a failing
// receive is logged once per run of failures; the close ends the session
// and the adapter, once.
TEST_F(WintunTest, RingsServedByTheLoop) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  std::vector<BYTE> pkt(1420);
  for (size_t i = 0; i < pkt.size(); i++) pkt[i] = BYTE(i * 7 + 3);
  pkt[0] = 0x45;

  // Nothing waiting: neither the read nor the wait blocks past its time.
  kor::unique_socket udp{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  {
    char b[16];
    EXPECT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 0);
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 10), 0);
  }
  // From the adapter: the packet as the system sent it, taken by this
  // thread (no thread of ours receives from the ring).
  for (size_t len : {size_t(1420), size_t(1), size_t(40)}) {
    push_rx_(pkt.data(), DWORD(len));
    ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE) << len;
    std::vector<BYTE> got(2048);
    ASSERT_EQ(korvane_tunnel_iface_read(fd, got.data(), got.size()), long(len));
    EXPECT_EQ(memcmp(got.data(), pkt.data(), len), 0);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, got.data(), got.size()), 0);
  }
  EXPECT_EQ(state().reader_tid, GetCurrentThreadId());
  // Towards the adapter: the packet lands in the send ring.
  korvane_tunnel_iface_write(pkt.data(), pkt.size());
  std::vector<BYTE> sent(4096);
  ASSERT_EQ(pop_tx_(sent.data(), DWORD(sent.size())), 1420);
  EXPECT_EQ(memcmp(sent.data(), pkt.data(), pkt.size()), 0);
  fail_(KORTEST_FAIL_ALLOC_SEND, ERROR_BUFFER_OVERFLOW);
  korvane_tunnel_iface_write(pkt.data(), 60);  // ring full: dropped
  EXPECT_EQ(pop_tx_(sent.data(), DWORD(sent.size())), -1);

  // A failure that persists is logged when it starts, not at every read; a
  // good read ends the run, and the next failure is news again.
  kortest_fail_receive_fn fail_receive;
  get(fail_receive, "kortest_fail_receive");
  char small[64];
  for (int run = 1; run <= 2; run++) {
    fail_receive(3, ERROR_INVALID_DATA);
    for (int i = 0; i < 3; i++) EXPECT_EQ(korvane_tunnel_iface_read(fd, small, sizeof small), -1);
    push_rx_(pkt.data(), 20);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, small, sizeof small), 20);
    size_t lines = 0;
    for (const std::string &l : log_lines())
      if (l.find("BANDEC_XXXXX: WintunReceivePacket() failed: 13 ") != std::string::npos) lines++;
    EXPECT_EQ(lines, size_t(run)) << log_text();
  }

  korvane_tunnel_iface_close();
  const wintun_double_state s = state();
  EXPECT_EQ(s.sessions_ended, 1);
  EXPECT_EQ(s.adapters_closed, 1);
  EXPECT_EQ(s.calls_after_end, 0);
  EXPECT_EQ(band_wintun_session, nullptr);
  korvane_tunnel_iface_close();  // a second close does nothing
  EXPECT_EQ(state().sessions_ended, 1);
  EXPECT_EQ(state().adapters_closed, 1);
}

// The read-wait event tells only of packets that arrive after the ring was
// found empty: after a pass that stopped at its bound with packets left,
// the wait looks again without sleeping; once the ring is drained it
// sleeps on the event, which the next packet sets. The UDP socket is
// watched the same way: a receive that filled every record it was given
// leaves the next wait looking at once.
TEST_F(WintunTest, WaitSleepsOnlyOnDrainedSources) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  sockaddr_in udp_addr, peer_addr;
  kor::unique_socket udp = loopback_udp(&udp_addr);
  kor::unique_socket peer = loopback_udp(&peer_addr);
  ASSERT_EQ(odr_set_nonblock(udp.get(), true), 0);
  char b[2048];
  EXPECT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 0);  // drained
  kor_wintest::wsa_double wsa;

  for (int i = 0; i < 40; i++) {
    const std::vector<BYTE> p = numbered_packet(100, i);
    push_rx_(p.data(), DWORD(p.size()));
  }
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  for (int i = 0; i < 32; i++) ASSERT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 100) << i;
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  int left = 0;
  while (korvane_tunnel_iface_read(fd, b, sizeof b) == 100) left++;
  EXPECT_EQ(left, 8);
  // The next packet, pushed while the loop sleeps, wakes it.
  wsa.on_wait = [&] {
    const std::vector<BYTE> p = numbered_packet(100, 40);
    push_rx_(p.data(), DWORD(p.size()));
    wsa.on_wait = nullptr;
  };
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 100);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 0);

  // The socket: 3 datagrams, a turn of 2, then the next wait looks at once.
  for (int i = 0; i < 3; i++)
    ASSERT_EQ(sendto(SOCKET(peer.get()), "abc", 3, 0,
                     reinterpret_cast<const sockaddr *>(&udp_addr), sizeof udp_addr),
              3);
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_UDP);
  char d0[8], d1[8];
  korvane_udp_rx rx[2] = {{d0, sizeof d0, 0, false, {}, false}, {d1, sizeof d1, 0, false, {}, false}};
  ASSERT_EQ(korvane_tunnel_iface_recv(udp.get(), rx, 2), 2);
  ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_UDP);
  ASSERT_EQ(korvane_tunnel_iface_recv(udp.get(), rx, 2), 1);
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 50), 0);

  // The waits: at once (0 ms) while either source was known to hold more,
  // asleep (5000 ms, ended by the event) otherwise.
  std::vector<DWORD> ms;
  for (const kor_wintest::wsa_double::wait_call &w : wsa.waits()) ms.push_back(w.ms);
  EXPECT_EQ(ms, (std::vector<DWORD>{5000, 0, 5000, 5000, 0, 50}));
  for (const kor_wintest::wsa_double::wait_call &w : wsa.waits()) {
    if (w.ms == 5000) {
      EXPECT_NE(w.result, DWORD(WAIT_TIMEOUT));
    }
  }
}

// The adapter removed while the tunnel is idle: the wait wakes for it (the
// read-wait event is set), packets still queued come first, then the read
// says the adapter is gone, and every later wait reports it at once, so the
// loop cannot sleep past it. Where the driver signals nothing, the wait's
// look at the ring after its time-out finds it.
TEST_F(WintunTest, AdapterGoneWhileIdle) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  kortest_gone_fn gone;
  get(gone, "kortest_gone");
  kor::unique_socket udp{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  char buf[64];
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 0);
  {
    kor_wintest::wsa_double wsa;
    const BYTE queued[20] = {0x45};
    push_rx_(queued, sizeof queued);
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 20);
    EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 0);
    wsa.on_wait = [&] { gone(); };
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
    ASSERT_EQ(wsa.waits().size(), 2u);
    EXPECT_NE(wsa.waits()[1].result, DWORD(WAIT_TIMEOUT));
  }
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), KORVANE_TUNNEL_READ_GONE);
  EXPECT_NE(log_text().find("band [ERROR] BANDEC_XXXXX: The Wintun adapter is gone: 38 "),
            std::string::npos)
      << log_text();
  const LONG receives = state().receive_calls;
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), KORVANE_TUNNEL_READ_GONE);
  EXPECT_EQ(state().receive_calls, receives);  // the gone session is left alone
  korvane_tunnel_iface_close();
  EXPECT_EQ(state().sessions_ended, 1);
  EXPECT_EQ(state().calls_after_end, 0);

  // No signal at all: the look after a quiet wait finds it.
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 0);
  fail_(KORTEST_FAIL_RECEIVE, ERROR_HANDLE_EOF);
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 20), KORVANE_TUNNEL_WAIT_BRIDGE);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), KORVANE_TUNNEL_READ_GONE);
}

TEST(WintunEntry, ArgumentsReachMainAsUtf8) {
  // The real entry and resources, with a korvane_main that prints what it
  // receives; a device name and a folder with letters outside ASCII.
  temp_dir dir;
  const std::wstring sub = dir.wpath() + L"\\J\u00fcrgen";
  ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
  const std::wstring exe = exe_dir() + L"entry_probe.exe";
  kor_wintest::run_result r = kor_wintest::run(
      L"\"" + exe + L"\" -e tok -n \"Ger\u00e4t \u03a9 \U0001F6F0\" --x=\u00df \"" + sub + L"\"");
  std::erase(r.out, '\r');  // a console program's text-mode line ends
  EXPECT_EQ(r.status, 7u) << r.out;
  EXPECT_NE(r.out.find("arg1=2d65\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("arg2=746f6b\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("arg4=476572c3a47420cea920f09f9bb0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("arg5=2d2d783dc39f\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("argv[argc]=null\n"), std::string::npos) << r.out;
  // The manifest makes UTF-8 the ANSI code page: plain fopen takes UTF-8.
  EXPECT_NE(r.out.find("acp=65001\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fopen=ok\n"), std::string::npos) << r.out;
  EXPECT_NE(GetFileAttributesW((sub + L"\\conf_\u00e9.json").c_str()), INVALID_FILE_ATTRIBUTES);
}

// What a first run meets before any network step: the rights, then the
// DLL; later the driver that the adapter brought up.
TEST_F(WintunTest, FirstRunChecks) {
  wintun_is_admin = [] { return false; };
  EXPECT_EQ(korvane_tunnel_iface_check(), -1);
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "band [ERROR] BANDEC_XXXXX: The tunnel needs administrator rights: run korvane "
                "from an administrator console (\"Run as administrator\")."}));
  EXPECT_EQ(state().logger_set, 0);  // nothing loaded yet

  wintun_is_admin = [] { return true; };
  clear_log();
  EXPECT_EQ(korvane_tunnel_iface_check(), 0) << log_text();
  EXPECT_EQ(state().logger_set, 1);
  EXPECT_EQ(log_text(), "");

  // A driver older than the Wintun needed ends the start; one that cannot
  // tell its version is only warned about.
  set_version_(0x0001000D);  // 1.13 with bits 8-15 and 24-31 zero: read as 1.13
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  korvane_tunnel_iface_close();
  set_version_(0x0000000D);
  clear_log();
  EXPECT_EQ(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET);
  std::vector<std::string> lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << log_text();
  EXPECT_EQ(lines[0], "band [INFO] wintun v0.13 loaded.");
  EXPECT_EQ(lines[1].rfind("band [ERROR] BANDEC_XXXXX: The running Wintun driver is version "
                           "0.13, older than korvane needs; install Wintun 0.14 or later "
                           "(amd64) in ",
                           0),
            0u)
      << lines[1];
  EXPECT_EQ(lines[2], "band [ERROR] wintun_alloc() failed.");
  EXPECT_EQ(band_wintun_adapter, nullptr);
  set_version_(0);
  clear_log();
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  lines = log_lines();
  ASSERT_GE(lines.size(), 2u) << log_text();
  EXPECT_EQ(lines[0], "band [INFO] wintun v0.0 loaded.");
  EXPECT_EQ(lines[1].rfind("band [WARN] BANDEC_XXXXX: The running Wintun driver's version "
                           "cannot be read",
                           0),
            0u)
      << lines[1];
}

// Packets the adapter cannot carry are counted, and each cause is logged
// once: one too large for the loop's buffer (an adapter whose MTU is still
// the driver's 64 KiB), and one the send ring has no room for.
TEST_F(WintunTest, AdapterDropsCountedAndLoggedOncePerCause) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  EXPECT_EQ(korvane_tunnel_iface_dropped(), 0u);
  std::vector<BYTE> big(65535, 0);
  big[0] = 0x45;
  const BYTE small[20] = {0x45};
  for (int i = 0; i < 3; i++) push_rx_(big.data(), DWORD(big.size()));
  push_rx_(small, sizeof small);  // behind them: the adapter goes on
  char got[2048];
  EXPECT_EQ(korvane_tunnel_iface_read(fd, got, sizeof got), 20);
  EXPECT_EQ(korvane_tunnel_iface_dropped(), 3u);
  for (int i = 0; i < 2; i++) {
    fail_(KORTEST_FAIL_ALLOC_SEND, ERROR_BUFFER_OVERFLOW);
    korvane_tunnel_iface_write(small, sizeof small);
  }
  EXPECT_EQ(korvane_tunnel_iface_dropped(), 5u);
  std::vector<std::string> drops;
  for (const std::string &l : log_lines())
    if (l.find("Dropped") != std::string::npos) drops.push_back(l);
  EXPECT_EQ(drops,
            (std::vector<std::string>{
                "band [WARN] BANDEC_XXXXX: Dropped a packet of 65535 bytes from the adapter: it "
                "is larger than the tunnel carries (the adapter's MTU is too large); further "
                "drops of this kind are only counted",
                "band [WARN] BANDEC_XXXXX: Dropped a packet of 20 bytes towards the adapter: its "
                "send ring is full; further drops of this kind are only counted"}))
      << log_text();
  // A new start counts afresh.
  korvane_tunnel_iface_close();
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET);
  EXPECT_EQ(korvane_tunnel_iface_dropped(), 0u);
}

// The program's version resource, as Explorer and installers read it (the
// probe is built with the program's own .rc).
TEST(WintunEntry, VersionResource) {
  const std::wstring exe = exe_dir() + L"entry_probe.exe";
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &handle);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO *fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, DWORD(0 << 16 | 0));
  EXPECT_EQ(fixed->dwFileVersionLS, DWORD(2 << 16 | 0));
  auto text = [&](const wchar_t *name) {
    wchar_t *v = nullptr;
    UINT n = 0;
    const std::wstring q = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueW(info.data(), q.c_str(), reinterpret_cast<void **>(&v), &n) || n == 0)
      return std::string();
    return kor_wintest::narrow(std::wstring(v));
  };
  EXPECT_EQ(text(L"ProductName"), "Korvane");
  EXPECT_EQ(text(L"FileVersion"), "0.0.2.0");
  EXPECT_EQ(text(L"ProductVersion"), "0.0.2.0");
  EXPECT_NE(text(L"LegalCopyright").find("Apache License, Version 2.0"), std::string::npos)
      << text(L"LegalCopyright");
}


// What a burst of packets between the adapter and one peer costs in Winsock
// calls, each way, served as the main loop serves a pass: a wait, then the
// adapter's packets read until none is left, each sent kept to the peer,
// or the peer's datagrams received in turns of 8, each written kept to the
// adapter; then the flush. Twice: on the system as it is (wine, which
// refuses the offloads), and with the offloads answered by the double as
// Windows answers them. The counts and the control data are printed; the
// peer and the adapter get every packet, in order, either way.
TEST_F(WintunTest, WinsockCallsPerBurstToOnePeer) {
  constexpr int kBurst = 32, kTurn = 8;
  constexpr size_t kLen = 1400;
  constexpr size_t kRoom = 2080;  // the loop's receive buffer, as the data plane sizes it
  const odr_socket_t bridge = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(bridge, ODR_BAD_SOCKET) << log_text();
  std::vector<std::vector<BYTE>> bufs(kBurst, std::vector<BYTE>(kRoom));

  for (const bool offered : {false, true}) {
    SCOPED_TRACE(offered ? "offloads offered" : "the system's");
    sockaddr_in udp_addr, peer_addr;
    kor::unique_socket udp = loopback_udp(&udp_addr);
    kor::unique_socket peer = loopback_udp(&peer_addr);
    ASSERT_EQ(odr_set_nonblock(udp.get(), true), 0);
    kor_wintest::wsa_double wsa;
    wsa.offer_segmentation(offered);
    wsa.offer_coalescing(offered);
    korvane_tunnel_iface_tune_udp(udp.get());
    wsa.reset();

    // Out: from the adapter to the peer.
    for (int i = 0; i < kBurst; i++) {
      const std::vector<BYTE> p = numbered_packet(kLen, i);
      push_rx_(p.data(), DWORD(p.size()));
    }
    int got = 0;
    for (int waits = 0; got < kBurst && waits < 100; waits++) {
      if ((korvane_tunnel_iface_wait(bridge, udp.get(), 1000) & KORVANE_TUNNEL_WAIT_BRIDGE) == 0)
        continue;
      long n;
      while (got < kBurst &&
             (n = korvane_tunnel_iface_read(bridge, bufs[got].data(), bufs[got].size())) > 0) {
        ASSERT_EQ(korvane_tunnel_iface_send_kept(udp.get(), bufs[got].data(), size_t(n),
                                                 &peer_addr),
                  n);
        got++;
      }
    }
    korvane_tunnel_iface_flush();
    const std::map<std::string, int> out = wsa.calls();
    const std::vector<std::string> controls = wsa.controls();
    ASSERT_EQ(got, kBurst);
    ASSERT_EQ(vsock_wait_readable(peer.get(), 5000), VSOCK_WAIT_READY);
    for (int i = 0; i < kBurst; i++) {
      char b[2048];
      ASSERT_EQ(recv(SOCKET(peer.get()), b, sizeof b, 0), int(kLen)) << i;
      EXPECT_EQ(memcmp(b, numbered_packet(kLen, i).data(), kLen), 0) << i;
    }

    // In: from the peer to the adapter. The sends on loopback have queued
    // every datagram when they return.
    for (int i = 0; i < kBurst; i++) {
      const std::vector<BYTE> p = numbered_packet(kLen, i);
      ASSERT_EQ(sendto(SOCKET(peer.get()), reinterpret_cast<const char *>(p.data()), int(kLen),
                       0, reinterpret_cast<const sockaddr *>(&udp_addr), sizeof udp_addr),
                int(kLen));
    }
    wsa.reset();
    got = 0;
    for (int waits = 0; got < kBurst && waits < 100; waits++) {
      if ((korvane_tunnel_iface_wait(bridge, udp.get(), 1000) & KORVANE_TUNNEL_WAIT_UDP) == 0)
        continue;
      for (;;) {
        const int want = kBurst - got < kTurn ? kBurst - got : kTurn;
        korvane_udp_rx rx[kTurn];
        for (int i = 0; i < want; i++) {
          rx[i].buf = bufs[got + i].data();
          rx[i].cap = bufs[got + i].size();
        }
        const long r = korvane_tunnel_iface_recv(udp.get(), rx, want);
        for (long i = 0; i < r; i++) {
          ASSERT_FALSE(rx[i].truncated);
          korvane_tunnel_iface_write_kept(rx[i].buf, rx[i].len);
        }
        if (r > 0) got += int(r);
        if (r < want || got == kBurst) break;
      }
    }
    korvane_tunnel_iface_flush();
    const std::map<std::string, int> in = wsa.calls();
    const std::vector<std::string> receives = wsa.receives();
    ASSERT_EQ(got, kBurst);
    for (int i = 0; i < kBurst; i++) {
      std::vector<BYTE> b(4096);
      ASSERT_EQ(pop_tx_(b.data(), DWORD(b.size())), LONG(kLen)) << i;
      EXPECT_EQ(memcmp(b.data(), numbered_packet(kLen, i).data(), kLen), 0) << i;
    }
    std::string ctl, rctl;
    for (const std::string &c : controls) ctl += " [" + c + "]";
    for (const std::string &c : receives) rctl += " [" + c + "]";
    printf("Winsock calls for a burst of %d packets of %zu bytes, one peer, %s: out: %s%s; in: "
           "%s%s\n",
           kBurst, kLen, offered ? "offloads offered" : "the system's offloads (none)",
           kor_wintest::wsa_double::text(out).c_str(), ctl.c_str(),
           kor_wintest::wsa_double::text(in).c_str(), rctl.c_str());
    // The adapter's packets come from its ring without a Winsock call; the
    // datagrams to the peer leave one per send, or as one segmented send.
    EXPECT_EQ(out.count("recvfrom"), 0u);
    // The peer's datagrams come one per recvfrom, or as one coalesced run.
    if (offered) {
      EXPECT_EQ(out.count("sendto"), 0u);
      EXPECT_EQ(out.at("WSASendMsg"), 1);
      EXPECT_EQ(controls, (std::vector<std::string>{"UDP_SEND_MSG_SIZE 1400, 32 buffers, "
                                                    "44800 bytes"}));
      EXPECT_EQ(in.count("recvfrom"), 0u);
      EXPECT_EQ(in.at("WSARecvMsg"), 1);
      EXPECT_EQ(receives, (std::vector<std::string>{"UDP_COALESCED_INFO 1400, 32 datagrams, "
                                                    "44800 bytes; offered 8x2080 65536"}));
    } else {
      EXPECT_EQ(out.at("sendto"), kBurst);
      EXPECT_EQ(out.count("WSASendMsg"), 0u);
      EXPECT_EQ(in.at("recvfrom"), kBurst);
      EXPECT_EQ(in.count("WSARecvMsg"), 0u);
    }
  }
}
