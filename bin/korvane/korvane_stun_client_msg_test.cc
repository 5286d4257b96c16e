// STUN messages by bytes: the requests of each test, the parse rules, and the
// socket operations on loopback.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "kor_test.h"
#include "korvane_stun_client_int.h"
#include "odr.h"
#include "vtc_log.h"

namespace {

using kor_test::from_hex;
using kor_test::to_hex;

// The flag makes repeated calls harmless, for example when the suite is run several times in one
// process. The library is initialized before the logs are opened.
void stun_msg_setup() {
  static std::once_flag once;
  std::call_once(once, [] {
    ODR_libinit();
    vtc_loginit();
    stunc_log_open();
  });
}

class StunMsg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stun_msg_setup(); }
};

// Encodes into a buffer of the largest size, then shrinks it to the returned length. A failed
// encoding would give an empty vector, which the size checks of the callers catch.
std::vector<uint8_t> encode(const stun_message &m) {
  std::vector<uint8_t> out(STUN_MAX_MESSAGE_SIZE);
  out.resize(stun_encodemsg(&m, out.data(), out.size(), ""));
  return out;
}

// Pins the wire form of a request without a username: 4 bytes of type and length, 16 of ID and 8
// of CHANGE-REQUEST. Parsing the bytes again must give back the same flags.
TEST_F(StunMsg, RequestOfEachTestIs28Bytes) {
  struct Case {
    uint8_t test;
    bool change_port, change_ip;
    // Type 0003, length 0004, then the flag word: 4 asks for a change of address, 2 for a change
    // of port.
    const char *tail;  // bytes 20..27
  };
  const Case cases[] = {
      {1, false, false, "0003000400000000"},  {10, false, false, "0003000400000000"},
      {11, false, false, "0003000400000000"}, {2, false, true, "0003000400000004"},
      {3, true, false, "0003000400000002"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(int(c.test));
    stun_message m;
    stun_build_request(&m, "", c.change_port, c.change_ip, c.test);
    const std::vector<uint8_t> b = encode(m);
    ASSERT_EQ(b.size(), STUN_REQUEST_LEN);
    EXPECT_EQ(to_hex(b.data(), 4), "00010008");
    EXPECT_EQ(b[4], c.test);
    // The ID is compared with the one in the record, as all octets but the first are random and
    // can't be written into the table.
    EXPECT_EQ(0, memcmp(b.data() + 4, m.msg_hdr.id.octet, 16));
    EXPECT_EQ(to_hex(b.data() + 20, 8), c.tail);

    stun_message back;
    ASSERT_EQ(stun_parsemsg(b.data(), b.size(), &back), 0);
    // Equality, not a bit test: an empty username must not add an attribute of its own.
    EXPECT_EQ(back.attrs, STUN_HAS_CHANGE_REQUEST);
    EXPECT_EQ(back.change_request.value, m.change_request.value);
  }
}

// Transaction IDs come from the system's secure generator, not from rand():
// whoever can guess the next ID can answer in the server's name.
TEST_F(StunMsg, TransactionIdsAreUnpredictable) {
  // Works out the 16 bytes that four rand() values would give for this seed. Seeding again below
  // puts rand() back at the same point, so an ID built from it in this byte order would come out
  // equal.
  srand(7);
  uint8_t from_rand[16];
  for (int i = 0; i < 4; i++) {
    const uint32_t x = uint32_t(rand());
    for (int b = 0; b < 4; b++) from_rand[i * 4 + b] = uint8_t(x >> (8 * b));
  }
  srand(7);
  stun_message a, b;
  // Test number 0 keeps the first octet random too, so all 16 octets can be compared.
  stun_build_request(&a, "", false, false, 0);
  stun_build_request(&b, "", false, false, 0);
  EXPECT_NE(memcmp(a.msg_hdr.id.octet, from_rand, 16), 0);
  EXPECT_NE(memcmp(a.msg_hdr.id.octet, b.msg_hdr.id.octet, 16), 0);
  stun_build_request(&a, "", false, false, 11);
  EXPECT_EQ(a.msg_hdr.id.octet[0], 11);  // the test number leads
}

TEST_F(StunMsg, UsernameFollowsChangeRequest) {
  stun_message m;
  stun_build_request(&m, "abcdefgh", false, false, 1);
  const std::vector<uint8_t> b = encode(m);
  // The 28 bytes of a plain request plus 4 of attribute head and 8 of name make 40. Without the
  // header that is 20, the 0x14 in the length field.
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(to_hex(b.data(), 4), "00010014");
  EXPECT_EQ(to_hex(b.data() + 28, 12), "000600086162636465666768");
}

// A reply as a classic server sends it, with the attributes this client
// reads, split into pieces the table below edits.
const std::string kHdr = "0101";
// Sixteen different octets, so a shifted or shortened copy of the ID would show.
const std::string kId = "0102030405060708090a0b0c0d0e0f10";
const std::string kMapped = "0001000800011f90c0a80102";   // 192.168.1.2:8080
const std::string kChanged = "000500080001d431c6336401";  // 198.51.100.1:54321

// Builds a datagram from attribute hex. Two digits make one byte, so the body is half the string.
// len_delta changes only the length field and not the bytes: for kMapped, 12 bytes, a delta of -1
// writes 000b.
std::vector<uint8_t> datagram(const std::string &attrs_hex, int len_delta = 0) {
  const size_t body = attrs_hex.size() / 2;
  char len[8];
  snprintf(len, sizeof len, "%04zx", size_t(int(body) + len_delta));
  return from_hex(kHdr + len + kId + attrs_hex);
}

TEST_F(StunMsg, ParseTable) {
  struct Case {
    const char *name;
    std::string attrs;
    int len_delta;
    // The result expected from stun_parsemsg. After -1, want_attrs still lists what was stored
    // before the attribute that failed.
    int want;
    uint32_t want_attrs;
  };
  // Two hex digits per byte: 504 digits give the 252 bytes of the longest string accepted, and 514
  // give the 257 bytes of the longest error reason.
  const std::string str252(504, '6');
  const std::string reason257(514, '4');
  const Case cases[] = {
      {"mapped and changed", kMapped + kChanged, 0, 0,
       STUN_HAS_MAPPED_ADDRESS | STUN_HAS_CHANGED_ADDRESS},
      {"no attributes", "", 0, 0, 0},
      {"length field one short", kMapped, -1, -1, 0},
      {"length field one long", kMapped, +1, -1, 0},
      {"unknown type from 0x8000 is skipped", "80ff0003aabbcc" + kMapped, 0, 0,
       STUN_HAS_MAPPED_ADDRESS},
      {"unknown type below 0x8000 fails", kMapped + "7fff0000", 0, -1, STUN_HAS_MAPPED_ADDRESS},
      {"USERNAME of 6 fails", "00060006616263646566", 0, -1, 0},
      {"USERNAME of 8", "000600086162636465666768", 0, 0, STUN_HAS_USERNAME},
      {"USERNAME of 252", "000600fc" + str252, 0, 0, STUN_HAS_USERNAME},
      {"attribute runs past the end", kMapped + "000500090001d431c6336401", 0, -1,
       STUN_HAS_MAPPED_ADDRESS},
      {"attribute header cut short", kMapped + "0005", 0, -1, STUN_HAS_MAPPED_ADDRESS},
      {"family other than IPv4", "0001000800021f90c0a80102", 0, -1, 0},
      {"address of length 12", "0001000c00011f90c0a80102c0a80102", 0, -1, 0},
      {"CHANGE-REQUEST of 8", "000300080000000000000004", 0, -1, 0},
      {"MESSAGE-INTEGRITY of 20", "00080014" + std::string(40, 'e'), 0, 0,
       STUN_HAS_MESSAGE_INTEGRITY},
      {"MESSAGE-INTEGRITY of 16", "00080010" + std::string(32, 'e'), 0, -1, 0},
      {"ERROR-CODE 420", "0009000c00000414556e6b6e6f776e21", 0, 0, STUN_HAS_ERROR_CODE},
      {"ERROR-CODE of 3", "0009000300000a", 0, -1, 0},
      {"ERROR-CODE of 261", "00090105" + std::string("00000414") + reason257, 0, 0,
       STUN_HAS_ERROR_CODE},
      {"ERROR-CODE of 262", "00090106" + std::string("00000414") + reason257 + "44", 0, -1, 0},
      {"UNKNOWN-ATTRIBUTES of 16", "000a0010" + std::string(32, '1'), 0, 0,
       STUN_HAS_UNKNOWN_ATTRIBUTES},
      {"UNKNOWN-ATTRIBUTES of 20", "000a0014" + std::string(40, '1'), 0, -1, 0},
      {"UNKNOWN-ATTRIBUTES of 6", "000a0006" + std::string(12, '1'), 0, -1, 0},
      {"XOR-MAPPED-ADDRESS, current number", kMapped + "002000080001aabb01020304", 0, 0,
       STUN_HAS_MAPPED_ADDRESS | STUN_HAS_XOR_MAPPED_ADDRESS},
      {"XOR-MAPPED-ADDRESS, old number", "802000080001aabb01020304", 0, 0,
       STUN_HAS_XOR_MAPPED_ADDRESS},
      {"XOR-ONLY, value not read", "00210003000000", 0, 0, STUN_HAS_XOR_ONLY},
      {"SERVER-NAME of 5 fails", "802200056162636465", 0, -1, 0},
      {"SERVER-NAME of 16", "80220010" + std::string(32, '6'), 0, 0, STUN_HAS_SERVER_NAME},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> d = datagram(c.attrs, c.len_delta);
    stun_message m;
    // m is not cleared first, so the checks below rely on the parser to do it. They hold for
    // failing rows too, since every datagram here has a whole header.
    EXPECT_EQ(stun_parsemsg(d.data(), d.size(), &m), c.want);
    // The header stays whatever else happened.
    EXPECT_EQ(m.msg_hdr.msg_type, 0x0101);
    EXPECT_EQ(to_hex(m.msg_hdr.id.octet, 16), kId);
    EXPECT_EQ(m.attrs, c.want_attrs);
  }
}

// Uses values whose bytes differ, so a swapped order would fail: 1f90 must read as 8080 and d431
// as 54321.
TEST_F(StunMsg, ParsedValuesAreInHostOrder) {
  const std::vector<uint8_t> d = datagram(kMapped + kChanged + "0009000c00000414556e6b6e6f776e21" +
                                          "000a00080001000280200000" + "002000080001aabb01020304");
  stun_message m;
  ASSERT_EQ(stun_parsemsg(d.data(), d.size(), &m), 0);
  // msg_len counts the body only, hence the 20 header bytes taken off.
  EXPECT_EQ(m.msg_hdr.msg_len, d.size() - 20);
  EXPECT_EQ(m.mapped_address.family, 1);
  EXPECT_EQ(m.mapped_address.port, 8080);
  EXPECT_EQ(m.mapped_address.addr, 0xC0A80102u);
  EXPECT_EQ(m.changed_address.port, 54321);
  EXPECT_EQ(m.changed_address.addr, 0xC6336401u);
  // Class and number are kept apart: 04 and 14 on the wire are 4 and 20, that is error 420.
  EXPECT_EQ(m.error_code.error_class, 4);
  EXPECT_EQ(m.error_code.number, 20);
  EXPECT_STREQ(m.error_code.reason, "Unknown!");
  // The 8-byte value holds four types of two bytes each, and index 2 is the third of them, 8020.
  ASSERT_EQ(m.unknown_attributes.num_attributes, 4);
  EXPECT_EQ(m.unknown_attributes.attr_type[2], 0x8020);
  // Kept as received: nobody un-XORs it.
  EXPECT_EQ(m.xor_mapped_address.port, 0xaabb);
  EXPECT_EQ(m.xor_mapped_address.addr, 0x01020304u);
}

// A reply of a current classic server (its server name replaced): besides the
// classic attributes it carries XOR-MAPPED-ADDRESS under 0x0020.
TEST_F(StunMsg, ParsesAReplyOfACurrentServer) {
  // The body is four addresses of 12 bytes and a name attribute of 20, which makes 68, the 0x0044
  // in the header. The XOR-MAPPED-ADDRESS port is the mapped one XORed with the first two ID
  // octets: 0x8a40 ^ 0x0122 = 0x8b62.
  const std::vector<uint8_t> d = from_hex(
      "01010044012222222222222222222222222222220001000800018a407f000001"
      "00040008000187dc7f00000100050008000187dd7f0000020020000800018b62"
      "7e2222238022001074657374207365727665722031323300");
  stun_message m;
  ASSERT_EQ(stun_parsemsg(d.data(), d.size(), &m), 0);
  EXPECT_EQ(m.attrs, STUN_HAS_MAPPED_ADDRESS | STUN_HAS_SOURCE_ADDRESS | STUN_HAS_CHANGED_ADDRESS |
                         STUN_HAS_XOR_MAPPED_ADDRESS | STUN_HAS_SERVER_NAME);
  EXPECT_EQ(m.mapped_address.addr, 0x7F000001u);
  EXPECT_EQ(m.mapped_address.port, 0x8a40);
  EXPECT_EQ(m.changed_address.addr, 0x7F000002u);
  EXPECT_EQ(m.changed_address.port, 0x87dd);
  // The value is 16 bytes long and its last byte is zero, sent by the server to fill the word. The
  // comparison therefore stops after 15 characters.
  EXPECT_STREQ(m.server_name.value, "test server 123");
}

TEST_F(StunMsg, ShortDatagramLeavesTheRecordUntouched) {
  const std::vector<uint8_t> d = datagram("");
  stun_message m;
  // A pattern other than zero, so that clearing the record would be noticed as well as writing to
  // it.
  memset(&m, 0xA5, sizeof m);
  stun_message before = m;
  // Nothing at all, less than the first two fields, and one byte short of a header.
  for (size_t len : {size_t(0), size_t(3), size_t(19)}) {
    SCOPED_TRACE(len);
    EXPECT_EQ(stun_parsemsg(d.data(), len, &m), -1);
    EXPECT_EQ(memcmp(&m, &before, sizeof m), 0);
  }
}

TEST_F(StunMsg, LongestErrorReasonIsTerminatedInsideItsBuffer) {
  // 0x0105 is 261: four leading bytes and 257 of text. It is the longest value accepted, so the
  // terminator goes to the highest index it can reach.
  const std::vector<uint8_t> d =
      datagram("00090105" + std::string("00000414") + std::string(514, '4'));
  stun_message m;
  ASSERT_EQ(stun_parsemsg(d.data(), d.size(), &m), 0);
  EXPECT_EQ(m.error_code.size_reason, 257);
  EXPECT_EQ(strlen(m.error_code.reason), 257u);
}

// Bounded mutation run over a real reply: every outcome is an answer, never
// a fault (the sanitizer build watches the reads and writes).
TEST_F(StunMsg, MutatedDatagramsNeverFault) {
  // Holds two strings and an error reason besides the addresses, so the edits reach several of the
  // copying branches.
  const std::vector<uint8_t> base =
      datagram(kMapped + kChanged + "000600086162636465666768" +
               "0009000c00000414556e6b6e6f776e21" + "80220010" + std::string(32, '6'));
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(12345);
  int accepted = 0;
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> d = base;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; e++) d[rng() % d.size()] = uint8_t(rng());
    // About one round in four is also cut, to a length between zero and the full size, so headers
    // and values end in odd places.
    if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
    stun_message m;
    const int rc = stun_parsemsg(d.data(), d.size(), &m);
    ASSERT_TRUE(rc == 0 || rc == -1);
    // These hold only for an accepted datagram: the strings end inside their buffers and the count
    // stays in its range. An absent string passes as well, since the parser has zeroed the record.
    if (rc == 0) {
      accepted++;
      ASSERT_LT(strlen(m.username.value), sizeof m.username.value);
      ASSERT_LT(strlen(m.server_name.value), sizeof m.server_name.value);
      ASSERT_LE(m.unknown_attributes.num_attributes, STUN_MAX_UNKNOWN_ATTRIBUTES);
    }
  }
  // Guards against an empty test: if each datagram were refused, the checks inside the loop would
  // never run.
  EXPECT_GT(accepted, 0);
}

// Reads back what the socket is bound to, in host order. Needed because the tests open port 0 and
// leave the choice to the system.
uint16_t local_port(odr_socket_t s, uint32_t *addr = nullptr) {
  sockaddr_in sin{};
  socklen_t l = sizeof sin;
  getsockname(int(s), reinterpret_cast<sockaddr *>(&sin), &l);
  if (addr != nullptr) *addr = ntohl(sin.sin_addr.s_addr);
  return ntohs(sin.sin_port);
}

TEST_F(StunMsg, OpenPortBindsAnyForZeroAndLoopback) {
  struct Case {
    uint32_t iface;
    uint32_t want_bound;
  };
  const Case cases[] = {{0, 0}, {0x7F000001, 0}, {0x7F000002, 0x7F000002}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.iface);
    kor::unique_socket s{stun_open_port(0, c.iface)};
    ASSERT_NE(s.get(), ODR_BAD_SOCKET);
    // Starts at a value no row expects, so a result of 0 shows that it was really written.
    uint32_t bound = 1;
    EXPECT_NE(local_port(s.get(), &bound), 0);
    EXPECT_EQ(bound, c.want_bound);
  }
  // Not an address of this host, and a port already taken.
  EXPECT_EQ(stun_open_port(0, 0xCB007105), ODR_BAD_SOCKET);
  kor::unique_socket taken{stun_open_port(0, 0)};
  // The first socket is still open here; it has to hold its port for the second bind to fail.
  EXPECT_EQ(stun_open_port(local_port(taken.get()), 0), ODR_BAD_SOCKET);
}

TEST_F(StunMsg, SendTestAndReceiveOverLoopback) {
  kor::unique_socket a{stun_open_port(0, 0)}, b{stun_open_port(0, 0)};
  ASSERT_NE(a.get(), ODR_BAD_SOCKET);
  ASSERT_NE(b.get(), ODR_BAD_SOCKET);
  // The receiver is bound to any address, so it can be reached through loopback.
  const stun_addr4 to_b{local_port(b.get()), 0x7F000001};
  stun_message sent;
  // Test 2 asks for a change of address, which is the 4 at the end of the last check. The record
  // filled here supplies the random ID for the comparison.
  ASSERT_EQ(stun_send_test(a.get(), &to_b, "", "", 2, &sent), 0);

  uint8_t buf[STUN_MAX_MESSAGE_SIZE];
  long len = sizeof buf;
  uint32_t from = 0;
  uint16_t from_port = 0;
  ASSERT_EQ(stun_recvmsg(b.get(), buf, &len, &from, &from_port), 0);
  ASSERT_EQ(len, 28);
  EXPECT_EQ(buf[28], 0);  // terminated after the datagram
  EXPECT_EQ(from, 0x7F000001u);
  EXPECT_EQ(from_port, local_port(a.get()));
  EXPECT_EQ(to_hex(buf, 4), "00010008");
  EXPECT_EQ(0, memcmp(buf + 4, sent.msg_hdr.id.octet, 16));
  EXPECT_EQ(buf[4], 2);
  EXPECT_EQ(to_hex(buf + 20, 8), "0003000400000004");
}

TEST_F(StunMsg, ReceiveRejectsFullAndEmptyDatagrams) {
  kor::unique_socket a{stun_open_port(0, 0)}, b{stun_open_port(0, 0)};
  const uint16_t pb = local_port(b.get());
  struct Case {
    size_t size;
    int want;
    // Whether the source address and port are filled in. They are for a datagram refused as too
    // long, but not for an empty one.
    bool sender;
  };
  // The buffer has 2048 bytes and a datagram passes only if its length plus one is still less than
  // that: 2046 passes, 2047 and 2048 do not.
  const Case cases[] = {{2046, 0, true}, {2047, -1, true}, {2048, -1, true}, {0, -1, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // One byte more than is sent, so data() points to real storage even for the empty datagram.
    std::vector<uint8_t> d(c.size + 1, 0x41);
    if (c.size > 0) {
      ASSERT_EQ(stun_sendmsg(a.get(), d.data(), c.size, 0x7F000001, pb), 0);
    } else {
      // stun_sendmsg never sends nothing; a peer may.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(0x7F000001);
      to.sin_port = htons(pb);
      ASSERT_EQ(sendto(int(a.get()), d.data(), 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
                0);
    }
    uint8_t buf[STUN_MAX_MESSAGE_SIZE];
    long len = sizeof buf;
    uint32_t from = 0;
    uint16_t from_port = 0;
    EXPECT_EQ(stun_recvmsg(b.get(), buf, &len, &from, &from_port), c.want);
    // The length is reported for refused datagrams too.
    EXPECT_EQ(len, long(c.size));
    EXPECT_EQ(from_port != 0, c.sender);
  }
}

// The impossible states of the calling sequence end the process with the
// check's own text, which is what a report from the field would quote.
TEST_F(StunMsg, ImpossibleCallsAbortWithTheirCheck) {
  // In this style the child process starts the program again and runs this test up to the dying
  // call, rather than going on from a bare fork, which is risky once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kor::unique_socket a{stun_open_port(0, 0)};
  ASSERT_NE(a.get(), ODR_BAD_SOCKET);
  const odr_socket_t fd = a.get();
  struct Case {
    // The condition as the check prints it. It is used as a regular expression below, so a new row
    // with special characters would need them escaped.
    const char *cond;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"dest->addr != 0",
       [&] {
         const stun_addr4 d{3478, 0};
         stun_send_test(fd, &d, "", "", 1, nullptr);
       }},
      {"dest->port != 0",
       [&] {
         const stun_addr4 d{0, 0x7F000001};
         stun_send_test(fd, &d, "", "", 1, nullptr);
       }},
      {"0 == 1",
       [&] {
         const stun_addr4 d{3478, 0x7F000001};
         stun_send_test(fd, &d, "", "", 4, nullptr);
       }},
      {"0 == 1",
       [] {
         stun_message m;
         stun_build_request(&m, "", false, false, 1);
         uint8_t buf[STUN_MAX_MESSAGE_SIZE];
         stun_encodemsg(&m, buf, sizeof buf, "secret");
       }},
      {"atr->size_value % 4 == 0",
       [] {
         stun_message m;
         stun_build_request(&m, "abcdef", false, false, 1);
         uint8_t buf[STUN_MAX_MESSAGE_SIZE];
         stun_encodemsg(&m, buf, sizeof buf, "");
       }},
      {"fd != -1", [] { stun_sendmsg(-1, reinterpret_cast<const uint8_t *>("x"), 1, 1, 1); }},
      {"addr != 0", [&] { stun_sendmsg(fd, reinterpret_cast<const uint8_t *>("x"), 1, 0, 1); }},
      {"port != 0", [&] { stun_sendmsg(fd, reinterpret_cast<const uint8_t *>("x"), 1, 1, 0); }},
      {"fd >= 0",
       [] {
         uint8_t buf[4];
         long len = sizeof buf;
         uint32_t addr;
         uint16_t port;
         stun_recvmsg(-1, buf, &len, &addr, &port);
       }},
      {"orig_size > 0",
       [&] {
         uint8_t buf[4];
         long len = 0;
         uint32_t addr;
         uint16_t port;
         stun_recvmsg(fd, buf, &len, &addr, &port);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cond);
    EXPECT_DEATH(c.call(), std::string("`") + c.cond + "' failed");
  }
}

}  // namespace
