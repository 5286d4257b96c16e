// tls_fixture.h: the test PKI, a scripted local TLS server and a log
// capture, shared by the TLS and HTTPS tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kor_test.h"

struct vtc_handle;

namespace kor_net_test {

// Two CAs and their server certificates, made once per test process.
struct pki {
  kor_test::temp_dir dir;
  std::string ca_a, ca_b;  // only A is trusted after trust_ca_a()
  std::string a_localhost_pem, a_localhost_key;
  std::string b_localhost_pem, b_localhost_key;
  std::string a_other_pem, a_other_key;
};
const pki &test_pki();

// trust_ca_a points the settings' CA bundle at CA A and runs VSSL_init.
void trust_ca_a();

// One scripted server process on 127.0.0.1; stopped by the destructor.
class tls_server {
 public:
  // respond: the response, then close_notify; silent: nothing;
  // silent_tickets: TLS 1.3 session tickets, then nothing; reset:
  // a TCP reset during the handshake; close: an orderly TCP close during
  // the handshake; abrupt: the response, then a TCP close without
  // close_notify; trickle: the response one byte (one TLS record) at a time;
  // trickle_handshake: after the ClientHello, one byte of an endless
  // handshake record at a time. Trickled bytes go out trickle_ms apart.
  enum class mode {
    respond,
    silent,
    silent_tickets,
    reset,
    close,
    abrupt,
    trickle,
    trickle_handshake
  };
  int trickle_ms = 200;
  // start launches the server and waits until it listens; the response is
  // sent byte for byte to every client.
  void start(mode m, const std::string &response, const std::string &cert = "",
             const std::string &key = "");
  // set_response replaces the response of the following connections.
  void set_response(const std::string &response);
  uint16_t port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  // request returns the n-th request received (waiting briefly for it), or
  // "" when none arrived.
  std::string request(int n = 0) const;
  // received tells, without waiting, whether any request arrived.
  bool received() const;

 private:
  kor_test::temp_dir dir_;
  kor_test::child proc_;
  uint16_t port_ = 0;
};

// A log handle whose records are kept for the test instead of printed.
class log_capture {
 public:
  log_capture();
  ~log_capture();
  struct vtc_handle *vl() const {
    return vl_;
  }
  std::vector<std::string> lines() const;
  bool contains(const std::string &text) const;
  int count(const std::string &text) const;
  std::string all() const;
  void clear();

 private:
  struct vtc_handle *vl_ = nullptr;
};

}  // namespace kor_net_test
