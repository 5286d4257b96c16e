// korvane_stun_client_int.h: the STUN wire format, its socket operations and
// the run's state, shared by the files of the STUN client and its tests.
//
// Nothing here is locked; a message record and a run's state belong to the
// one thread that made them. All multi-byte fields of the records are in host
// order; the wire is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane_stun_client.h"
#include "odr_sock.h"
#include "vtc_log.h"

struct vtc_handle;

// The module's impossible states end with the plain assertion.
#define STUNC_ASSERT(cond) KOR_PLAIN_ASSERT(cond)
#define STUNC_NOTREACHED() kor_plain_assert_fail("0 == 1", __FILE__, __LINE__, __func__)

// The "stunc" log, opened by STUNC_init (or stunc_log_open).
extern struct vtc_handle *stunc_vl;

inline constexpr size_t STUN_HDR_LEN = 20;
inline constexpr size_t STUN_MAX_MESSAGE_SIZE = 2048;  // encoded message and receive buffer
inline constexpr size_t STUN_MAX_STRING = 256;
inline constexpr size_t STUN_MAX_UNKNOWN_ATTRIBUTES = 8;
inline constexpr size_t STUN_MAX_REASON = 257;  // an ERROR-CODE of length 261
inline constexpr size_t STUN_REQUEST_LEN = 28;
inline constexpr uint16_t STUN_PORT_DEFAULT = 3478;

inline constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;

// Attribute types.
inline constexpr uint16_t STUN_ATR_MAPPED_ADDRESS = 0x0001;
inline constexpr uint16_t STUN_ATR_RESPONSE_ADDRESS = 0x0002;
inline constexpr uint16_t STUN_ATR_CHANGE_REQUEST = 0x0003;
inline constexpr uint16_t STUN_ATR_SOURCE_ADDRESS = 0x0004;
inline constexpr uint16_t STUN_ATR_CHANGED_ADDRESS = 0x0005;
inline constexpr uint16_t STUN_ATR_USERNAME = 0x0006;
inline constexpr uint16_t STUN_ATR_PASSWORD = 0x0007;
inline constexpr uint16_t STUN_ATR_MESSAGE_INTEGRITY = 0x0008;
inline constexpr uint16_t STUN_ATR_ERROR_CODE = 0x0009;
inline constexpr uint16_t STUN_ATR_UNKNOWN_ATTRIBUTES = 0x000A;
inline constexpr uint16_t STUN_ATR_REFLECTED_FROM = 0x000B;
// Current servers send XOR-MAPPED-ADDRESS under its standard number as well
// as the older experimental one; both land in the same slot.
inline constexpr uint16_t STUN_ATR_XOR_MAPPED_ADDRESS_STD = 0x0020;
inline constexpr uint16_t STUN_ATR_XOR_ONLY = 0x0021;
inline constexpr uint16_t STUN_ATR_XOR_MAPPED_ADDRESS = 0x8020;
inline constexpr uint16_t STUN_ATR_SERVER_NAME = 0x8022;

// Presence bits of stun_message::attrs.
inline constexpr uint32_t STUN_HAS_MAPPED_ADDRESS = 0x0001;
inline constexpr uint32_t STUN_HAS_RESPONSE_ADDRESS = 0x0002;
inline constexpr uint32_t STUN_HAS_CHANGE_REQUEST = 0x0004;
inline constexpr uint32_t STUN_HAS_SOURCE_ADDRESS = 0x0008;
inline constexpr uint32_t STUN_HAS_CHANGED_ADDRESS = 0x0010;
inline constexpr uint32_t STUN_HAS_USERNAME = 0x0020;
inline constexpr uint32_t STUN_HAS_PASSWORD = 0x0040;
inline constexpr uint32_t STUN_HAS_MESSAGE_INTEGRITY = 0x0080;
inline constexpr uint32_t STUN_HAS_ERROR_CODE = 0x0100;
inline constexpr uint32_t STUN_HAS_UNKNOWN_ATTRIBUTES = 0x0200;
inline constexpr uint32_t STUN_HAS_REFLECTED_FROM = 0x0400;
inline constexpr uint32_t STUN_HAS_XOR_MAPPED_ADDRESS = 0x0800;
inline constexpr uint32_t STUN_HAS_XOR_ONLY = 0x1000;
inline constexpr uint32_t STUN_HAS_SERVER_NAME = 0x2000;

// CHANGE-REQUEST flags.
inline constexpr uint32_t STUN_CHANGE_IP_FLAG = 0x00000004;
inline constexpr uint32_t STUN_CHANGE_PORT_FLAG = 0x00000002;

inline constexpr uint8_t STUN_FAMILY_IPV4 = 0x01;

// An IPv4 transport address.
struct stun_addr4 {
  uint16_t port;
  uint32_t addr;
};

struct stun_msghdr {
  uint16_t msg_type;
  uint16_t msg_len;  // bytes after the header
  struct {
    uint8_t octet[16];  // octet[0] carries the test number
  } id;
};

struct stun_atr_address4 {
  uint8_t pad;
  uint8_t family;
  uint16_t port;
  uint32_t addr;
};

struct stun_atr_change_request {
  uint32_t value;  // STUN_CHANGE_* flags
};

struct stun_atr_string {
  char value[STUN_MAX_STRING + 1];  // NUL-terminated
  uint16_t size_value;              // a multiple of 4, at most 252 once parsed
};

struct stun_atr_integrity {
  uint8_t hash[20];  // kept as received, never checked
};

struct stun_atr_error {
  uint16_t pad;
  uint8_t error_class;
  uint8_t number;
  char reason[STUN_MAX_REASON + 1];  // NUL-terminated
  uint16_t size_reason;
};

struct stun_atr_unknown {
  uint16_t attr_type[STUN_MAX_UNKNOWN_ATTRIBUTES];
  uint16_t num_attributes;
};

// One message, sent or received.
struct stun_message {
  struct stun_msghdr msg_hdr;
  uint32_t attrs;  // STUN_HAS_* bits
  struct stun_atr_address4 mapped_address;
  struct stun_atr_address4 response_address;
  struct stun_atr_change_request change_request;
  struct stun_atr_address4 source_address;
  struct stun_atr_address4 changed_address;
  struct stun_atr_string username;
  struct stun_atr_string password;
  struct stun_atr_integrity message_integrity;
  struct stun_atr_error error_code;
  struct stun_atr_unknown unknown_attributes;
  struct stun_atr_address4 reflected_from;
  struct stun_atr_address4 xor_mapped_address;  // as received, not un-XORed
  struct stun_atr_string server_name;
};

// stun_build_request fills `msg` with a Binding Request: a fresh transaction
// ID whose first byte is `test_num` (unless 0), CHANGE-REQUEST with the asked
// flags, and USERNAME when `username` is not empty (its length must be a
// multiple of 4 and below 256).
void stun_build_request(struct stun_message *msg, const char *username, bool change_port,
                        bool change_ip, uint8_t test_num);

// stun_encodemsg writes `msg` to `buf` (`buf_len` at least 20) and returns the
// number of bytes written, or 0 when the message does not fit. The password
// must be empty: message integrity is not implemented.
size_t stun_encodemsg(const struct stun_message *msg, uint8_t *buf, size_t buf_len,
                      const char *password);

// stun_parsemsg parses one datagram into `msg`. It returns 0, or -1 when the
// datagram is malformed. Below 20 bytes `msg` is left untouched; otherwise
// the header (with the transaction ID) stays in `msg` whatever else fails,
// and attributes read before the fault stay too.
int stun_parsemsg(const uint8_t *buf, size_t len, struct stun_message *msg);

// stun_open_port returns a blocking UDP socket bound to `port` (0: chosen by
// the system) on `iface_addr` (host order; 0 or 127.0.0.1: any address), or
// ODR_BAD_SOCKET.
odr_socket_t stun_open_port(uint16_t port, uint32_t iface_addr);

// stun_sendmsg sends `len` bytes to `addr`:`port` (host order). It returns 0,
// or -1 after logging the failure (refused and unreachable are not logged).
int stun_sendmsg(odr_socket_t fd, const uint8_t *buf, size_t len, uint32_t addr, uint16_t port);

// stun_recvmsg receives one datagram into `buf`. `*len` is the buffer size on
// entry and the received length (or -1) on return. It returns 0 when a
// non-empty datagram shorter than the buffer arrived (a NUL is put after it);
// -1 otherwise. The sender is written whenever a non-empty datagram arrived.
int stun_recvmsg(odr_socket_t fd, uint8_t *buf, long *len, uint32_t *src_addr, uint16_t *src_port);

// stun_send_test sends the request of test `test_num` (1, 10, 11: no change;
// 2: change IP; 3: change port) to `dest` and returns stun_sendmsg's result.
// The request sent is left in `*sent` when it is not null, so the caller can
// match the reply's transaction ID.
int stun_send_test(odr_socket_t fd, const struct stun_addr4 *dest, const char *username,
                   const char *password, uint8_t test_num, struct stun_message *sent);

// --- The run -------------------------------------------------------------

// The steps of one run.
enum stun_step : int {
  STUN_STEP_FIRST = 0,
  STUN_STEP_OPEN = 1,
  STUN_STEP_TEST1_SEND = 2,
  STUN_STEP_TEST1_RECV = 3,
  STUN_STEP_TEST10_CHECK = 4,
  STUN_STEP_TEST10_SEND = 5,
  STUN_STEP_TEST10_RECV = 6,
  STUN_STEP_TEST11_CHECK = 7,
  STUN_STEP_TEST11_SEND = 8,
  STUN_STEP_TEST11_RECV = 9,
  STUN_STEP_REOPEN = 10,
  STUN_STEP_TEST2_SEND = 11,
  STUN_STEP_TEST2_RECV = 12,
  STUN_STEP_TEST3_CHECK = 13,
  STUN_STEP_TEST3_SEND = 14,
  STUN_STEP_TEST3_RECV = 15,
  STUN_STEP_TIMEOUT = 16,
  STUN_STEP_ERROR = 17,
  STUN_STEP_DONE = 18,
};

// What a run learnt, and what stunc_classify reads.
struct stunc_findings {
  struct stun_addr4 mapped;      // test 1's MAPPED-ADDRESS
  struct stun_addr4 test10_dst;  // CHANGED-ADDRESS address, server's port
  int resp_test1;
  int is_nat;  // the mapped address is not one of ours
  int resp_test10;
  int mapped_same;  // test 10 saw the same mapping as test 1
  int resp_test11;
  int resp_test2;  // change-IP reply came from another address
  int bad_change_ip;
  int resp_test3;  // change-port reply came from another port
  int bad_change_port;
  unsigned dropped;  // datagrams that were not the reply awaited
};

// How a run is made. stunc_test fills it from the settings; tests fill it
// themselves to make short runs against a server of their own.
struct stunc_params {
  struct stun_addr4 server;
  uint16_t src_port;   // first socket's port; the second uses src_port + 1
  int wait_ms = 1000;  // how long each request waits for its reply
};

// stunc_run makes one run and returns what it learnt; it stores nothing.
struct stunc_findings stunc_run(const struct stunc_params &p);

// stunc_classify turns findings into a NAT type number.
int stunc_classify(const struct stunc_findings &f);

// stunc_source_port draws a first source port in 16384..32767.
uint16_t stunc_source_port(void);

// stunc_log_open opens the "stunc" log unless it is open.
void stunc_log_open(void);

// Tests forget the stored result, so the next run is a first run again.
namespace kor::stunc_test_hooks {
void forget_result();

// A datagram layer in place of the run's socket, for the fuzz target that
// steers the test sequence with crafted answers without sending anything
// anywhere: send takes each request as it would leave (to `addr`:`port`,
// host order), wait tells whether an answer is there (> 0), none came in
// `ms` (0) or the wait failed (< 0), and recv hands over one datagram (its
// length; <= 0 for none) with its sender. Installed before a run; null
// restores the socket.
struct transport {
  void (*send)(const uint8_t *buf, size_t len, uint32_t addr, uint16_t port);
  int (*wait)(int ms);
  long (*recv)(uint8_t *buf, size_t len, uint32_t *addr, uint16_t *port);
};
void set_transport(const transport *t);
const transport *current_transport(void);
}
