/*
 * Runs a Python control service as a child process, plants band files for the enrollment module
 * and replaces the STUN results that the configuration manager reads. A controlsvc object owns a
 * temporary state directory; the service and each ctl run share it through --dir, and the port and
 * default band come back through its info.json. For in-process tests enter_enroll_dir comes first,
 * since select_band hands its directory to no enrollment call. Only then does select_band write
 * the file, read it and set up the configuration manager.
 */
#include "band_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>

#include "korvane.h"
#include "korvane_confmgr.h"
#include "korvane_enroll.h"
#include "odr.h"
#include "vtc_log.h"

namespace band_test {

using namespace std::chrono_literals;

void init_log() {
  static std::once_flag once;
  std::call_once(once, [] { vtc_loginit(); });
}

std::string controlsvc_script() {
  return kor_test::source_dir() + "/tests/controlsvc/korvane_controlsvc.py";
}

// Port 0 lets the system choose a free port, so the real one is known only from info.json. When
// start-up fails the constructor records a test failure and returns with port_ still 0, which ok()
// reports as false.
controlsvc::controlsvc(const std::vector<std::string> &extra_args) {
  std::vector<std::string> argv = {
      kor_test::python3(), controlsvc_script(), "serve", "--dir", dir_.path(), "--port", "0"};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  proc_ = kor_test::spawn(argv, dir_ / "stdout.log", dir_ / "stderr.log");
  // The port file appears once the socket listens.
  if (!kor_test::wait_until(20s, [&] { return kor_test::file_exists(dir_ / "info.json"); })) {
    ADD_FAILURE() << "control service did not start: " << kor_test::read_file(dir_ / "stderr.log");
    return;
  }
  kor::json_ref info{parse(kor_test::read_file(dir_ / "info.json"))};
  if (!info) {
    ADD_FAILURE() << "unreadable info.json";
    return;
  }
  port_ = uint16_t(json_integer_value(json_object_get(info.get(), "port")));
  band_ = json_string_value(json_object_get(info.get(), "band"));
}

controlsvc::~controlsvc() {
  // Members are destroyed after this body, so the child stops while its state directory still
  // exists.
  proc_.stop();
}

// Runs a second, short-lived process that finds the service through the shared directory. Success
// takes three things: exit status 0, output that parses as JSON, and a member "ok" that is true; a
// missing "ok" counts as failure.
kor::json_ref controlsvc::ctl(const std::string &cmd, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kor_test::python3(), controlsvc_script(), "ctl",
                                   "--dir",   dir_.path(),         cmd};
  argv.insert(argv.end(), args.begin(), args.end());
  kor_test::run_result r = kor_test::run(argv, {}, 20s);
  kor::json_ref j{parse(r.out)};
  if (r.status != 0 || !j || !json_is_true(json_object_get(j.get(), "ok"))) {
    ADD_FAILURE() << "ctl " << cmd << " failed: " << r.status << " " << r.out << r.err;
    return nullptr;
  }
  return j;
}

std::vector<std::string> controlsvc::env() const {
  return {"KORVANE_API_HOST=localhost", "KORVANE_API_PORT=" + std::to_string(port_),
          "KORVANE_CA_BUNDLE=" + ca()};
}

std::string random_key_b64(uint32_t seed) {
  static const char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto b = kor_test::random_bytes(32, seed);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // At most 4 bits carry over between bytes, so no more than 12 are pending, and older bits
  // shifted out of acc no longer matter.
  for (uint8_t c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      out += kAlpha[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // The 256 bits give 42 full characters and leave 4 bits, shifted left by 2 to fill the 43rd; the
  // "=" makes 44.
  out += kAlpha[(acc << (6 - bits)) & 63];  // 32 bytes leave 2 bits
  out += "=";
  return out;
}

// Takes a non-const reference because band_enroll_dir points at the string's own buffer; changing
// `dir` later may move that buffer and leave the pointer stale.
void enter_enroll_dir(std::string &dir) {
  init_log();
  band_enroll_dir = dir.data();
  band_uuid_opt = nullptr;
}

bool select_band(const std::string &dir, const char *uuid) {
  write_band_file(dir, uuid, "band");
  KVE_init();
  if (KVE_check_and_read() != 0) return false;
  CNF_init();
  return true;
}

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> out;
  ODR_traversal_dir(
      kve_vl, dir.c_str(),
      [](struct vtc_handle *, const char *name, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(name);
        return 0;
      },
      &out);
  return out;
}

// An empty `privkey` selects the key made from seed 7. The temporary key string lives until
// json_pack has copied it.
void write_band_file(const std::string &dir, const std::string &uuid, const std::string &name,
                     const std::string &jwt, const std::string &privkey) {
  kor::json_ref j{json_pack("{s:s, s:s, s:s, s:s}", "uuid", uuid.c_str(), "name", name.c_str(),
                            "jwt", jwt.c_str(), "wireguard_privkey",
                            (privkey.empty() ? random_key_b64(7) : privkey).c_str())};
  kor_test::write_file(dir + "/band_" + uuid + ".json", dump(j.get()), 0600);
}

stdout_capture::stdout_capture() {
  fflush(stdout);
  testing::internal::CaptureStdout();
}

stdout_capture::~stdout_capture() {
  (void)text();
}

// GetCapturedStdout ends the capture, so the text is kept and later calls return the same string.
// The flush first moves buffered output into the capture; the destructor calls this too, so
// standard output is restored even if no one asked for the text.
const std::string &stdout_capture::text() {
  if (!done_) {
    fflush(stdout);
    text_ = testing::internal::GetCapturedStdout();
    done_ = true;
  }
  return text_;
}

// A line counts once however often it matches: "ab ab\nab" with needle "ab" gives 2.
int count_lines(const std::string &text, const std::string &needle) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) n++;
  return n;
}

// Returns a new reference the caller must release, or null for text that is not valid JSON.
json_t *parse(const std::string &text) {
  json_error_t err;
  return json_loadb(text.data(), text.size(), 0, &err);
}

std::string dump(const json_t *j) {
  char *s = json_dumps(j, JSON_INDENT(2));
  std::string out = s != nullptr ? s : "";
  free(s);
  return out;
}

namespace {

std::atomic<int> stub_nat{0};
std::atomic<const char *> stub_mapped{""};
int stub_nattype() { return stub_nat.load(); }
const char *stub_mapped_addr() { return stub_mapped.load(); }

}  // namespace

void stun_stub(int nat, const char *mapped) {
  // Every text ever given stays where it is, so a reader on another thread
  // never sees one freed under it.
  static std::mutex mtx;
  // Set nodes do not move on insertion, so earlier c_str() pointers stay valid, and a repeated
  // text reuses its node.
  static std::set<std::string> texts;
  {
    std::lock_guard<std::mutex> l(mtx);
    stub_mapped.store(texts.insert(mapped).first->c_str());
  }
  stub_nat.store(nat);
  kor::cnf_test::set_stun_source(stub_nattype, stub_mapped_addr);
}

void stun_stub_off() { kor::cnf_test::set_stun_source(nullptr, nullptr); }

}  // namespace band_test
