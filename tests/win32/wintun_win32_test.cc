// The Windows adapter against the test double of wintun.dll: the loader's
// refusals, the log callback, the address step and netsh, the bridge in
// both directions and the close while the reader thread waits.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane.h"
#include "korvane_tunnel_iface.h"
#include "korvane_wintun.h"
#include "odr.h"
#include "vset.h"
#include "vsock.h"
#include "vtc_log.h"
#include "win_test.h"
#include "wintun_double.h"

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
    wintun_ip.init_row = fake_init_row;
    wintun_ip.luid_to_index = fake_luid_to_index;
    wintun_ip.create_row = fake_create_row;
    create_result = NO_ERROR;
    luid_result = NO_ERROR;
    rows.clear();
    test_adapter_guid = VSET_ADAPTER_GUID_DEFAULT;
    // netsh as the program will find it: <SystemRoot>\system32\netsh.exe.
    CreateDirectoryW((root_.wpath() + L"\\system32").c_str(), nullptr);
    ASSERT_TRUE(kor_wintest::copy_file(exe_dir() + L"fake_netsh.exe",
                                       root_.wpath() + L"\\system32\\netsh.exe"));
    netsh_out_ = root_.wpath() + L"\\netsh.txt";
    SetEnvironmentVariableW(L"KORTEST_NETSH_OUT", netsh_out_.c_str());
    GetEnvironmentVariableW(L"SystemRoot", saved_root_, MAX_PATH);
    wchar_t cwd[MAX_PATH];
    saved_cwd_.assign(cwd, GetCurrentDirectoryW(MAX_PATH, cwd));
    SetEnvironmentVariableW(L"SystemRoot", root_.wpath().c_str());
  }

  void TearDown() override {
    korvane_tunnel_iface_close();
    SetEnvironmentVariableW(L"SystemRoot", saved_root_);
    SetCurrentDirectoryW(saved_cwd_.c_str());
    wintun_ip = saved_ip_;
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

  static void WINAPI fake_init_row(MIB_UNICASTIPADDRESS_ROW *row) {
    memset(row, 0, sizeof *row);
    row->ValidLifetime = 0xffffffff;  // what the system's initialiser sets, in part
    row->PreferredLifetime = 0xffffffff;
  }
  static DWORD WINAPI fake_luid_to_index(const NET_LUID *luid, NET_IFINDEX *index) {
    if (luid_result != NO_ERROR) return luid_result;
    if (luid->Value != 0x0006008000000000ULL) return ERROR_FILE_NOT_FOUND;
    *index = 17;
    return NO_ERROR;
  }
  static DWORD WINAPI fake_create_row(const MIB_UNICASTIPADDRESS_ROW *row) {
    rows.push_back(*row);
    return create_result;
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
  temp_dir root_;
  std::wstring netsh_out_;
  wchar_t saved_root_[MAX_PATH] = L"";
  std::wstring saved_cwd_;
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
  // The loopback interface has 127.0.0.1 already; the double's adapter is
  // no interface here.
  NET_LUID lo{};
  ASSERT_EQ(ConvertInterfaceIndexToLuid(1, &lo), NO_ERROR);
  EXPECT_TRUE(wintun_ip.has_address(&lo, htonl(INADDR_LOOPBACK)));
  EXPECT_FALSE(wintun_ip.has_address(&lo, inet_addr("10.7.0.5")));
  NET_LUID none{};
  none.Value = 0x0006008000000000ULL;
  EXPECT_FALSE(wintun_ip.has_address(&none, htonl(INADDR_LOOPBACK)));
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

TEST_F(WintunTest, BringUpAddressAndNetsh) {
  set_version_(0x5A0E7F00);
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

  // netsh ran with exactly this line, and had finished when init returned.
  EXPECT_EQ(kor_wintest::read_file(netsh_out_),
            root_.path() + "\\system32\\netsh.exe interface ipv4 set interface 17 mtu=1420");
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

TEST_F(WintunTest, NetshOnlyFromTheSystemFolder) {
  // Without SystemRoot: the system directory as the system reports it.
  SetEnvironmentVariableW(L"SystemRoot", nullptr);
  wchar_t sys[MAX_PATH];
  const UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::string path;
  ASSERT_EQ(wintun_netsh_path(&path), 0) << log_text();
  EXPECT_EQ(path, kor_wintest::narrow(std::wstring(sys, n)) + "\\netsh.exe");
  SetEnvironmentVariableW(L"SystemRoot", L"");
  ASSERT_EQ(wintun_netsh_path(&path), 0) << log_text();
  EXPECT_EQ(path, kor_wintest::narrow(std::wstring(sys, n)) + "\\netsh.exe");

  // A blank in the folder: the program's name is quoted on its command line.
  const std::wstring blank = root_.wpath() + L"\\Win dows";
  ASSERT_TRUE(CreateDirectoryW(blank.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((blank + L"\\system32").c_str(), nullptr));
  ASSERT_TRUE(kor_wintest::copy_file(exe_dir() + L"fake_netsh.exe",
                                     blank + L"\\system32\\netsh.exe"));
  SetEnvironmentVariableW(L"SystemRoot", (blank + L"\\").c_str());  // trailing separator
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  EXPECT_EQ(kor_wintest::read_file(netsh_out_),
            "\"" + kor_wintest::narrow(blank) +
                "\\system32\\netsh.exe\" interface ipv4 set interface 17 mtu=1420");
  korvane_tunnel_iface_close();
  DeleteFileW(netsh_out_.c_str());

  // A folder without netsh: logged, and the start goes on with the MTU
  // the interface has.
  const std::wstring empty = root_.wpath() + L"\\empty";
  ASSERT_TRUE(CreateDirectoryW(empty.c_str(), nullptr));
  SetEnvironmentVariableW(L"SystemRoot", empty.c_str());
  clear_log();
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET)
      << log_text();
  EXPECT_NE(log_text().find("band [ERROR] BANDEC_XXXXX: CreateProcess() failed: "),
            std::string::npos)
      << log_text();
  korvane_tunnel_iface_close();

  // A SystemRoot that is relative (it would be found from the current
  // directory, where a netsh.exe waits) or too long: the step and the start
  // fail, nothing runs and no adapter is left.
  ASSERT_TRUE(SetCurrentDirectoryW(root_.wpath().c_str()));
  const std::wstring too_long = L"C:\\" + std::wstring(600, L'x');
  const struct {
    const wchar_t *root;
    const char *want;
  } cases[] = {
      {L".", "BANDEC_XXXXX: Cannot set the MTU: SystemRoot is not an absolute folder path"},
      {L"\\", "BANDEC_XXXXX: Cannot set the MTU: SystemRoot is not an absolute folder path"},
      {L"Windows", "BANDEC_XXXXX: Cannot set the MTU: SystemRoot is not an absolute folder path"},
      {too_long.c_str(),
       "BANDEC_XXXXX: Cannot set the MTU: the path of netsh.exe is longer than 259 characters"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    SetEnvironmentVariableW(L"SystemRoot", c.root);
    clear_log();
    const wintun_double_state before = state();
    EXPECT_EQ(korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420), ODR_BAD_SOCKET);
    const wintun_double_state after = state();
    EXPECT_EQ(after.adapters_created - after.adapters_closed,
              before.adapters_created - before.adapters_closed);
    std::vector<std::string> lines = log_lines();
    ASSERT_GE(lines.size(), 2u) << log_text();
    lines.erase(lines.begin(), lines.end() - 2);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string("band [ERROR] ") + c.want,
                                               "band [ERROR] wintun_set_address() failed."}));
    EXPECT_EQ(GetFileAttributesW(netsh_out_.c_str()), INVALID_FILE_ATTRIBUTES);
  }
}

TEST_F(WintunTest, BringUpFailures) {
  // The address already on the interface (a second run) is fine.
  create_result = ERROR_OBJECT_ALREADY_EXISTS;
  ASSERT_NE(korvane_tunnel_iface_init("10.7.0.5", "255.255.0.0", 1400), ODR_BAD_SOCKET);
  korvane_tunnel_iface_close();

  struct Case {
    std::function<void()> arrange;
    std::vector<std::string> want;  // the last records
  };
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
      {[&] { create_result = ERROR_INVALID_PARAMETER; },
       {"band [ERROR] BANDEC_XXXXX: Failed to set IP address: 87",
        "band [ERROR] wintun_set_address() failed."}},
      {[&] { fail_(KORTEST_FAIL_SESSION, ERROR_GEN_FAILURE); },
       {"band [ERROR] BANDEC_XXXXX: Failed to create adapter",
        "band [ERROR] wintun_set_address() failed."}},
  };
  for (const Case &c : cases) {
    clear_log();
    create_result = NO_ERROR;
    luid_result = NO_ERROR;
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

TEST_F(WintunTest, BridgeBothWaysAndCloseWhileWaiting) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  std::vector<BYTE> pkt(1420);
  for (size_t i = 0; i < pkt.size(); i++) pkt[i] = BYTE(i * 7 + 3);
  pkt[0] = 0x45;

  // Nothing waiting: the read does not block.
  kor::unique_socket udp{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  {
    char b[16];
    EXPECT_EQ(korvane_tunnel_iface_read(fd, b, sizeof b), 0);
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 10), 0);
  }
  // From the adapter: one datagram of the same bytes on the bridge.
  for (size_t len : {size_t(1420), size_t(1), size_t(40)}) {
    push_rx_(pkt.data(), DWORD(len));
    ASSERT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE) << len;
    std::vector<BYTE> got(2048);
    const long n = korvane_tunnel_iface_read(fd, got.data(), got.size());
    ASSERT_EQ(n, long(len));
    EXPECT_EQ(memcmp(got.data(), pkt.data(), len), 0);
  }
  // Towards the adapter: the packet lands in the send ring.
  korvane_tunnel_iface_write(pkt.data(), pkt.size());
  std::vector<BYTE> sent(4096);
  ASSERT_EQ(pop_tx_(sent.data(), DWORD(sent.size())), 1420);
  EXPECT_EQ(memcmp(sent.data(), pkt.data(), pkt.size()), 0);
  fail_(KORTEST_FAIL_ALLOC_SEND, ERROR_BUFFER_OVERFLOW);
  korvane_tunnel_iface_write(pkt.data(), 60);  // ring full: dropped
  EXPECT_EQ(pop_tx_(sent.data(), DWORD(sent.size())), -1);

  // A receive failure is logged and the reader goes on.
  fail_(KORTEST_FAIL_RECEIVE, ERROR_INVALID_DATA);
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] {
    return log_text().find("BANDEC_XXXXX: WintunReceivePacket() failed: 13 ") !=
           std::string::npos;
  })) << log_text();
  push_rx_(pkt.data(), 20);
  ASSERT_EQ(vsock_wait_readable(fd, 5000), VSOCK_WAIT_READY);
  char small[64];
  EXPECT_EQ(korvane_tunnel_iface_read(fd, small, sizeof small), 20);

  // Closed while the reader waits on the empty ring: it is gone before the
  // socket and the session, and touches neither afterwards.
  const LONG before = state().receive_calls;
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return state().receive_calls > before; }));
  const DWORD reader = state().reader_tid;
  korvane_tunnel_iface_close();
  HANDLE h = OpenThread(SYNCHRONIZE, FALSE, reader);
  if (h != nullptr) {
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  const wintun_double_state s = state();
  EXPECT_EQ(s.sessions_ended, 1);
  EXPECT_EQ(s.adapters_closed, 1);
  EXPECT_EQ(s.calls_after_end, 0);
  EXPECT_EQ(band_wintun_session, nullptr);
  korvane_tunnel_iface_close();  // a second close does nothing
  EXPECT_EQ(state().sessions_ended, 1);
  EXPECT_EQ(state().adapters_closed, 1);
  for (const std::string &l : log_lines()) EXPECT_EQ(l.find("WaitForSingleObject"), std::string::npos);
}

TEST_F(WintunTest, BridgeSocketIsOursAlone) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  sockaddr_in self{};
  int sl = sizeof self;
  ASSERT_EQ(getsockname(SOCKET(fd), reinterpret_cast<sockaddr *>(&self), &sl), 0);
  EXPECT_EQ(self.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // Bound exclusively: another socket cannot take the port, even asking
  // to share it.
  int on = 0;
  int ol = sizeof on;
  ASSERT_EQ(getsockopt(SOCKET(fd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char *>(&on),
                       &ol),
            0);
  EXPECT_NE(on, 0);
  {
    kor::unique_socket other{odr_socket(AF_INET, SOCK_DGRAM, 0)};
    const int one = 1;
    ASSERT_EQ(setsockopt(SOCKET(other.get()), SOL_SOCKET, SO_REUSEADDR,
                         reinterpret_cast<const char *>(&one), sizeof one),
              0);
    EXPECT_EQ(bind(SOCKET(other.get()), reinterpret_cast<sockaddr *>(&self), sizeof self),
              SOCKET_ERROR);
  }

  // Connected to itself: another sender's datagram never reaches the
  // socket, so the first datagram there is the adapter's packet.
  kor::unique_socket other{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  ASSERT_EQ(odr_sendto(other.get(), "forged", 6, 0, reinterpret_cast<sockaddr *>(&self),
                       sizeof self),
            6);
  const BYTE pkt[20] = {0x45, 1, 2, 3};
  push_rx_(pkt, sizeof pkt);
  ASSERT_EQ(vsock_wait_readable(fd, 5000), VSOCK_WAIT_READY);
  char got[64];
  EXPECT_EQ(recv(SOCKET(fd), got, sizeof got, 0), int(sizeof pkt));
  EXPECT_EQ(memcmp(got, pkt, sizeof pkt), 0);

  // Its buffers are sized like the tunnel's UDP socket's.
  kor::unique_socket tuned{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  korvane_tunnel_iface_tune_udp(tuned.get());
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int want = 0, have = 0;
    int wl = sizeof want, hl = sizeof have;
    ASSERT_EQ(getsockopt(SOCKET(tuned.get()), SOL_SOCKET, opt, reinterpret_cast<char *>(&want),
                         &wl),
              0);
    ASSERT_EQ(getsockopt(SOCKET(fd), SOL_SOCKET, opt, reinterpret_cast<char *>(&have), &hl), 0);
    EXPECT_EQ(have, want) << opt;
  }
}

TEST_F(WintunTest, AdapterGoneAndFailuresLoggedOnce) {
  const odr_socket_t fd = korvane_tunnel_iface_init("10.7.0.5", "255.255.255.0", 1420);
  ASSERT_NE(fd, ODR_BAD_SOCKET) << log_text();
  // A failure that persists is logged when it starts, not every round;
  // a good round ends the run, and the next failure is news again.
  kortest_fail_receive_fn fail_receive;
  get(fail_receive, "kortest_fail_receive");
  for (int run = 1; run <= 2; run++) {
    const LONG before = state().receive_calls;
    fail_receive(3, ERROR_INVALID_DATA);
    ASSERT_TRUE(kor_wintest::wait_until(5s, [&] { return state().receive_calls > before + 3; }));
    size_t lines = 0;
    for (const std::string &l : log_lines()) {
      if (l.find("BANDEC_XXXXX: WintunReceivePacket() failed: 13 ") != std::string::npos) lines++;
    }
    EXPECT_EQ(lines, size_t(run)) << log_text();
  }

  // The adapter removed while the tunnel is idle: the main loop's wait
  // wakes for it (nothing else would make the bridge readable), packets
  // still queued come first, then the bridge says the adapter is gone. Every
  // later wait reports it at once, so the loop cannot sleep past it.
  kor::unique_socket udp{odr_socket(AF_INET, SOCK_DGRAM, 0)};
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 10), 0);
  const BYTE queued[20] = {0x45};
  push_rx_(queued, sizeof queued);
  ASSERT_EQ(vsock_wait_readable(fd, 5000), VSOCK_WAIT_READY);
  fail_(KORTEST_FAIL_RECEIVE, ERROR_HANDLE_EOF);
  ASSERT_TRUE(kor_wintest::wait_until(5s, [&] {
    return log_text().find("band [ERROR] BANDEC_XXXXX: The Wintun adapter is gone: 38 ") !=
           std::string::npos;
  })) << log_text();
  char buf[64];
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  EXPECT_EQ(korvane_tunnel_iface_read(fd, buf, sizeof buf), 20);
  long r = 0;
  for (int i = 0; i < 4 && r == 0; i++) {  // the wake-up itself is no packet
    EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
    r = korvane_tunnel_iface_read(fd, buf, sizeof buf);
  }
  EXPECT_EQ(r, KORVANE_TUNNEL_READ_GONE);
  EXPECT_EQ(korvane_tunnel_iface_wait(fd, udp.get(), 5000), KORVANE_TUNNEL_WAIT_BRIDGE);
  korvane_tunnel_iface_close();
  EXPECT_EQ(state().sessions_ended, 1);
  EXPECT_EQ(state().calls_after_end, 0);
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
