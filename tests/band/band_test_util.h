// band_test_util.h: helpers of the band membership tests: the control service
// of the test tree as a child process, band and cache files, log capture.
#pragma once

#include <jansson.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kor_json.h"
#include "kor_test.h"

namespace band_test {

// init_log sets up the log once per process.
void init_log();

// enter_enroll_dir sets up the log and makes `dir` the enrollment directory
// of the process, with no -b given; band_enroll_dir points into `dir`, which
// must outlive the test.
void enter_enroll_dir(std::string &dir);
// select_band writes a band file for `uuid` into `dir`, selects it and sets
// up the configuration manager; false when the selection fails.
bool select_band(const std::string &dir, const char *uuid);
// entries returns the names in `dir`, "." and ".." aside, walked as the
// enrollment module walks it (on its log, so after KVE_init).
std::vector<std::string> entries(const std::string &dir);

// The control service script in the source tree.
std::string controlsvc_script();

// A running control service on a loopback port it chose itself, with its
// own state directory (CA, server certificate, admin token).
class controlsvc {
 public:
  explicit controlsvc(const std::vector<std::string> &extra_args = {});
  ~controlsvc();
  controlsvc(const controlsvc &) = delete;
  controlsvc &operator=(const controlsvc &) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  const std::string &dir() const { return dir_.path(); }
  std::string ca() const { return dir_ / "ca.pem"; }
  // The default band's UUID.
  const std::string &band() const { return band_; }
  // ctl runs one administration command (arguments NAME=VALUE) and returns
  // its JSON answer; a failure fails the test and returns null.
  kor::json_ref ctl(const std::string &cmd, const std::vector<std::string> &args = {});
  // The environment that points korvane at this service.
  std::vector<std::string> env() const;

 private:
  kor_test::temp_dir dir_;
  kor_test::child proc_;
  uint16_t port_ = 0;
  std::string band_;
};

// A new random base64 key text (44 characters).
std::string random_key_b64(uint32_t seed);

// Writes "<dir>/band_<uuid>.json" as enrollment would.
void write_band_file(const std::string &dir, const std::string &uuid, const std::string &name,
                     const std::string &jwt = "jwt-token", const std::string &privkey = "");

// Standard output of this process while it lives (the log goes there).
class stdout_capture {
 public:
  stdout_capture();
  ~stdout_capture();
  // Ends the capture (once) and returns what was written.
  const std::string &text();

 private:
  bool done_ = false;
  std::string text_;
};

// Counts the lines of `text` that contain `needle`.
int count_lines(const std::string &text, const std::string &needle);

json_t *parse(const std::string &text);
std::string dump(const json_t *j);

// stun_stub makes the configuration manager read NAT type `nat` and the
// mapped address `mapped` instead of the STUN client's result, from any
// thread, until stun_stub_off puts the client back. A later call changes
// the values in place.
void stun_stub(int nat, const char *mapped);
void stun_stub_off();

}  // namespace band_test
