// Packets, queue and identifiers of the MQTT client, without a socket.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kor_test.h"
#include "mqtt.h"
#include "mqtt_int.h"

namespace {

using kor_test::from_hex;
using kor_test::to_hex;

// Takes the length from size(), so expected packets can mix hex bytes with readable text without
// counting on a terminating NUL.
std::string hex_of(const std::string &s) {
  return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Reads the packet bytes through the entry at the time of the call. Compaction moves both entries
// and bytes, so a text to compare against has to be taken before it.
std::string entry_hex(const mqtt_queued_packet *e) { return to_hex(e->start, e->size); }

// A client on no socket: enough for everything that only queues.
struct offline_client {
  // The send buffer holds the packet bytes and the queue entries together, so sendsz limits both.
  // The client works inside these two vectors, so they must keep their storage for as long as it
  // is in use.
  explicit offline_client(size_t sendsz = 2048, size_t recvsz = 1024)
      : sendbuf(sendsz), recvbuf(recvsz) {
    EXPECT_EQ(mqtt_client_init(&c, ODR_BAD_SOCKET, sendbuf.data(), sendbuf.size(),
                               recvbuf.data(), recvbuf.size(), nullptr),
              MQTT_OK);
  }
  // Queues the 33-byte CONNECT as entry 0 and takes the client out of its initial "connect not
  // called" error. Entry indexes in the tests below count from this packet.
  int connect() {
    return mqtt_client_connect(&c, nullptr, nullptr, nullptr, 0, "korvane", "12345678",
                               MQTT_CONNECT_CLEAN_SESSION, 400);
  }
  std::vector<uint8_t> sendbuf, recvbuf;
  mqtt_client c{};
};

TEST(MqttErrorName, Table) {
  // Error codes are negative ints with the top bit set, so they are compared as unsigned bit
  // patterns.
  EXPECT_EQ(unsigned(MQTT_ERROR_SOCKET_ERROR), 0x80000011u);
  EXPECT_EQ(unsigned(MQTT_ERROR_RECONNECTING), 0x8000001Cu);
  struct Case { int code; const char *name; };
  // The lookup also has to make sense of writer results: 0 means the packet did not fit, and a
  // positive byte count such as 77 reads as success. MQTT_OK is therefore a value different from
  // 0. Negative codes outside the table, on either side of it, fall back to the unknown error.
  static const Case kCases[] = {
    {MQTT_UNKNOWN_ERROR, "MQTT_UNKNOWN_ERROR"},
    {MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED, "MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED"},
    {MQTT_ERROR_CONNECT_NOT_CALLED, "MQTT_ERROR_CONNECT_NOT_CALLED"},
    {MQTT_ERROR_SEND_BUFFER_IS_FULL, "MQTT_ERROR_SEND_BUFFER_IS_FULL"},
    {MQTT_ERROR_SOCKET_ERROR, "MQTT_ERROR_SOCKET_ERROR"},
    {MQTT_ERROR_CONNECTION_REFUSED, "MQTT_ERROR_CONNECTION_REFUSED"},
    {MQTT_ERROR_RECONNECTING, "MQTT_ERROR_RECONNECTING"},
    {MQTT_ERROR_RECONNECTING + 1, "MQTT_UNKNOWN_ERROR"},  // outside the table
    {-1, "MQTT_UNKNOWN_ERROR"},
    {0, "MQTT_ERROR: Buffer too small."},
    {MQTT_OK, "MQTT_OK"},
    {77, "MQTT_OK"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(mqtt_error_name(c.code), c.name);
  }
}

TEST(MqttWriteConnect, ProgramConnectIsByteExact) {
  uint8_t buf[64];
  // The 33 bytes are 2 of fixed header, 10 of protocol name, level, flags and keep-alive, 2 for
  // the empty client id, 2 + 7 for the user name and 2 + 8 for the password. That leaves a
  // remaining length of 31, or 0x1f, and the keep-alive of 400 appears as 0x0190.
  const int n = mqtt_write_connect(buf, sizeof buf, nullptr, nullptr, nullptr, 0, "korvane",
                                   "12345678", MQTT_CONNECT_CLEAN_SESSION, 400);
  ASSERT_EQ(n, 33);
  EXPECT_EQ(to_hex(buf, size_t(n)), "101f00044d5154540" "4c2019000000007" + hex_of("korvane") +
                                        "0008" + hex_of("12345678"));
  // One byte short of the whole packet writes nothing usable.
  EXPECT_EQ(mqtt_write_connect(buf, 32, nullptr, nullptr, nullptr, 0, "korvane", "12345678",
                               MQTT_CONNECT_CLEAN_SESSION, 400),
            0);
}

TEST(MqttWriteConnect, FlagsAndRefusals) {
  struct Case {
    const char *name;
    const char *cid, *will_topic, *will_msg, *user, *pass;
    uint8_t flags;
    int want;          // length or error
    int want_flags;    // the flags byte when written
  };
  // With no optional field a CONNECT takes 14 bytes. The will row adds 2 + 1 for the topic and 2 +
  // 3 for the message, giving 22. Its input flags are 0x2B; the reserved bit 0x01 falls away and
  // the will bit 0x04 is set because a topic was passed, giving 0x2E. The writer thus derives the
  // presence bits from the pointers, not from the caller's flags.
  static const Case kCases[] = {
    // Will bits, reserved bit and stray user/password bits fall away.
    {"no will, all bits", "", nullptr, nullptr, nullptr, nullptr, 0xFF, 14, 0x02},
    {"password only", "", nullptr, nullptr, nullptr, "pw", 0x02, 18, 0x42},
    {"client id, no clean", "dev", nullptr, nullptr, nullptr, nullptr, 0x00, 17, 0x00},
    {"will qos 1 retain", "", "w", "bye", nullptr, nullptr, 0x02 | 0x08 | 0x20 | 0x01, 22, 0x2E},
    {"empty id needs clean", "", nullptr, nullptr, "u", "p", 0x00,
     MQTT_ERROR_CLEAN_SESSION_IS_REQUIRED, -1},
    {"will without message", "", "w", nullptr, nullptr, nullptr, 0x02,
     MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE, -1},
    {"will qos 3", "", "w", "m", nullptr, nullptr, 0x02 | 0x18,
     MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS, -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[64] = {};
    // The will message travels with an explicit length. strlen must not see a null pointer, so the
    // row without a message passes 0 and leaves the refusal to the writer.
    const int n = mqtt_write_connect(buf, sizeof buf, c.cid, c.will_topic, c.will_msg,
                                     c.will_msg ? strlen(c.will_msg) : 0, c.user, c.pass,
                                     c.flags, 60);
    EXPECT_EQ(n, c.want) << mqtt_error_name(n);
    // Rows that expect an error carry -1 here, as there is no finished packet to look into. In the
    // others the flags sit at index 9, after 2 header bytes, 6 of protocol name and 1 of level.
    // Adding 2 to buf[1] works only while the remaining length fits one byte, that is below 128.
    if (c.want_flags >= 0) {
      EXPECT_EQ(buf[9], c.want_flags);
      EXPECT_EQ(buf[1] + 2, n);  // remaining length matches what was written
    }
  }
  // A will is written topic first, then the message with its length.
  uint8_t buf[64];
  const int n = mqtt_write_connect(buf, sizeof buf, "", "w", "bye", 3, nullptr, nullptr, 0x02, 60);
  ASSERT_EQ(n, 22);
  // The payload starts at offset 12: an empty client id (0000), then 0001 and "w", then 0003 and
  // "bye", 2 + 3 + 5 = 10 bytes.
  EXPECT_EQ(to_hex(buf + 12, 10), "000000017700036279" "65");
}

TEST(MqttWriteFixedHeader, RemainingLength) {
  struct Case { uint32_t rl; const char *hex; int want; };
  // Each length byte carries 7 bits, lowest group first, and its top bit announces another byte,
  // so 128 becomes 80 01. The rows sit on both sides of each size step. Four bytes give 28 bits,
  // which makes 268435455 the largest length and the next value an error.
  static const Case kCases[] = {
    {0, "c000", 2},
    {127, "c07f", 2},
    {128, "c08001", 3},
    {16383, "c0ff7f", 3},
    {16384, "c0808001", 4},
    {2097151, "c0ffff7f", 4},
    {2097152, "c080808001", 5},
    {268435455, "c0ffffff7f", 5},
    {268435456, "", MQTT_ERROR_INVALID_REMAINING_LENGTH},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rl);
    // The writer checks that the packet would fit but writes only the
    // header, so a 5-byte array stands in for the whole packet's room.
    uint8_t hdr[5] = {};
    const mqtt_fixed_header fh{MQTT_CONTROL_PINGREQ, 0, c.rl};
    // A fixed header is at most 5 bytes, one for type and flags and four for the length, so this
    // room suffices in every row and the last one fails for its length alone.
    const size_t room = size_t(c.rl) + 5;
    const int n = mqtt_write_fixed_header(hdr, room, &fh);
    ASSERT_EQ(n, c.want);
    if (n <= 0) continue;
    EXPECT_EQ(to_hex(hdr, size_t(n)), c.hex);
    // One byte less than header plus body must be refused: for 127 that is a room of 2 + 127 - 1 =
    // 128. The read-back below uses the same array, so the refused attempt must not spoil the
    // header already in it.
    if (c.rl > 0) {
      EXPECT_EQ(mqtt_write_fixed_header(hdr, size_t(n) + c.rl - 1, &fh), 0);
    }
    // What the writer wrote, the reader reads back.
    mqtt_fixed_header back{};
    EXPECT_EQ(mqtt_read_fixed_header(&back, hdr, room), n);
    EXPECT_EQ(back.remaining_length, c.rl);
  }
}

TEST(MqttWriteFixedHeader, TypesAndFlags) {
  struct Case { uint8_t type, flags; int want; };
  // PUBREL, SUBSCRIBE and UNSUBSCRIBE require the flag value 2, and PINGREQ and CONNECT require 0.
  // PUBLISH uses its four flag bits freely, but 0x1B has a bit above them that would run into the
  // type, and it is refused rather than masked.
  static const Case kCases[] = {
    {0, 0, MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {15, 0, MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {MQTT_CONTROL_PUBREL, 0x2, 2},
    {MQTT_CONTROL_PUBREL, 0x0, MQTT_ERROR_CONTROL_INVALID_FLAGS},
    {MQTT_CONTROL_SUBSCRIBE, 0x2, 2},
    {MQTT_CONTROL_UNSUBSCRIBE, 0x0, MQTT_ERROR_CONTROL_INVALID_FLAGS},
    {MQTT_CONTROL_PUBLISH, 0xB, 2},
    {MQTT_CONTROL_PUBLISH, 0x1B, MQTT_ERROR_CONTROL_INVALID_FLAGS},
    {MQTT_CONTROL_PINGREQ, 0x1, MQTT_ERROR_CONTROL_INVALID_FLAGS},
    {MQTT_CONTROL_CONNECT, 0x0, 2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.type) << "/" << int(c.flags));
    uint8_t buf[2];
    const mqtt_fixed_header fh{c.type, c.flags, 0};
    EXPECT_EQ(mqtt_write_fixed_header(buf, sizeof buf, &fh), c.want);
  }
}

TEST(MqttWriteAck, Bytes) {
  struct Case { uint8_t type; const char *hex; };
  // The identifier goes out high byte first. PUBREL alone has a first byte ending in 2, because
  // the protocol fixes its flags to that value.
  static const Case kCases[] = {
    {MQTT_CONTROL_PUBACK, "4002abcd"},
    {MQTT_CONTROL_PUBREC, "5002abcd"},
    {MQTT_CONTROL_PUBREL, "6202abcd"},
    {MQTT_CONTROL_PUBCOMP, "7002abcd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.hex);
    uint8_t buf[4];
    ASSERT_EQ(mqtt_write_ack(buf, sizeof buf, c.type, 0xABCD), 4);
    EXPECT_EQ(to_hex(buf, 4), c.hex);
    EXPECT_EQ(mqtt_write_ack(buf, 3, c.type, 0xABCD), 0);
  }
  uint8_t buf[4];
  // SUBACK is sent by brokers, so the writer refuses to build one even though the buffer has room.
  EXPECT_EQ(mqtt_write_ack(buf, sizeof buf, MQTT_CONTROL_SUBACK, 1), MQTT_ERROR_MALFORMED_REQUEST);
}

TEST(MqttWriteSubscribe, TopicCountAndQos) {
  uint8_t buf[256];
  const char *topics[8] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  const uint8_t qos[8] = {};
  // The size is 2 bytes of header, 2 of identifier, and for each topic 2 of length, 1 character
  // and 1 QoS byte: 4 + 7 * 4 = 32. Seven topics are the limit; the eighth is refused by count,
  // since the buffer has plenty of room left.
  EXPECT_EQ(mqtt_write_subscribe(buf, sizeof buf, 1, topics, qos, 7), 2 + 2 + 7 * 4);
  EXPECT_EQ(mqtt_write_subscribe(buf, sizeof buf, 1, topics, qos, 8),
            MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS);
  const uint8_t qos3[1] = {3};
  EXPECT_EQ(mqtt_write_subscribe(buf, sizeof buf, 1, topics, qos3, 1),
            MQTT_ERROR_MALFORMED_REQUEST);
}

TEST(MqttClientSubscribe, BandTopicIsByteExact) {
  offline_client oc;
  ASSERT_EQ(oc.connect(), MQTT_OK);
  const std::string topic = "/band/6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  ASSERT_EQ(topic.size(), 42u);
  ASSERT_EQ(mqtt_client_subscribe(&oc.c, topic.c_str(), 0), MQTT_OK);
  ASSERT_EQ(mqtt_queue_len(&oc.c.mq), 2u);
  const mqtt_queued_packet *e = mqtt_queue_item(&oc.c.mq, 1);
  // The remaining length 0x2f is 47: 2 for the identifier, 2 for the topic length, 42 for the
  // topic and 1 for the QoS. The CONNECT uses up no identifier, so this packet gets the first of
  // the sequence, 0xB451.
  EXPECT_EQ(entry_hex(e), "822fb451002a" + hex_of(topic) + "00");
  EXPECT_EQ(e->packet_id, 0xB451);
  EXPECT_EQ(e->control_type, MQTT_CONTROL_SUBSCRIBE);
  EXPECT_EQ(e->state, PKT_UNSENT);
  EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 0)->control_type, MQTT_CONTROL_CONNECT);
}

TEST(MqttClientQueueing, RefusedBeforeConnectAndInError) {
  offline_client oc;
  // Initialising leaves the client in an error state on purpose. The queueing calls return the
  // stored error and add no entry, so nothing can get in front of the CONNECT.
  EXPECT_EQ(oc.c.error, MQTT_ERROR_CONNECT_NOT_CALLED);
  EXPECT_EQ(mqtt_client_subscribe(&oc.c, "/t", 0), MQTT_ERROR_CONNECT_NOT_CALLED);
  EXPECT_EQ(mqtt_client_ping(&oc.c), MQTT_ERROR_CONNECT_NOT_CALLED);
  EXPECT_EQ(mqtt_queue_len(&oc.c.mq), 0u);

  ASSERT_EQ(oc.connect(), MQTT_OK);
  EXPECT_EQ(oc.c.error, MQTT_OK);
  // An error set after connecting blocks queueing in the same way. The queue length of 1 below is
  // the CONNECT, which stays where it was.
  oc.c.error = MQTT_ERROR_CONNECTION_REFUSED;
  EXPECT_EQ(mqtt_client_ping(&oc.c), MQTT_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(mqtt_client_ack(&oc.c, MQTT_CONTROL_PUBACK, 5), MQTT_ERROR_CONNECTION_REFUSED);
  EXPECT_EQ(mqtt_queue_len(&oc.c.mq), 1u);

  uint8_t b[4];
  mqtt_client dummy;
  EXPECT_EQ(mqtt_client_init(nullptr, ODR_BAD_SOCKET, b, 4, b, 4, nullptr), MQTT_ERROR_NULLPTR);
  EXPECT_EQ(mqtt_client_init(&dummy, ODR_BAD_SOCKET, nullptr, 4, b, 4, nullptr),
            MQTT_ERROR_NULLPTR);
  EXPECT_EQ(mqtt_client_init(&dummy, ODR_BAD_SOCKET, b, 4, nullptr, 4, nullptr),
            MQTT_ERROR_NULLPTR);
}

// The identifier sequence of the shift register, computed independently.
std::vector<uint16_t> reference_ids(size_t n) {
  std::vector<uint16_t> out;
  // Each step shifts right and, if the bit shifted out was 1, applies the mask 0xB400. From 163,
  // which is odd, 163 >> 1 is 0x51 and the result is 0xB451; the next values are 0xEE28, 0x7714
  // and 0x3B8A.
  uint32_t s = 163;
  while (out.size() < n) {
    s = (s & 1) ? (s >> 1) ^ 0xB400 : s >> 1;
    out.push_back(uint16_t(s));
  }
  return out;
}

TEST(MqttNextPacketId, FullPeriodWithoutZero) {
  offline_client oc;
  const auto ref = reference_ids(4);
  std::set<uint16_t> seen;
  // 65535 draws, none of them zero, filling a set of 65535 means that every nonzero 16-bit value
  // came up exactly once. Zero has to stay out because MQTT does not allow it as an identifier.
  // The queue is empty here, so no value is skipped.
  for (int i = 0; i < 0xFFFF; i++) {
    const uint16_t id = mqtt_next_packet_id(&oc.c);
    if (i < 4) {
      EXPECT_EQ(id, ref[size_t(i)]);
    }
    ASSERT_NE(id, 0);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 0xFFFFu);
  EXPECT_EQ(mqtt_next_packet_id(&oc.c), 0xB451);  // the period closes
}

TEST(MqttNextPacketId, SkipsIdentifiersStillQueued) {
  offline_client oc;
  ASSERT_EQ(oc.connect(), MQTT_OK);
  const auto ref = reference_ids(4);
  // The broker chose the next two identifiers for its own messages; our
  // acknowledgements carrying them are still queued.
  ASSERT_EQ(mqtt_client_ack(&oc.c, MQTT_CONTROL_PUBACK, ref[0]), MQTT_OK);
  ASSERT_EQ(mqtt_client_ack(&oc.c, MQTT_CONTROL_PUBREC, ref[1]), MQTT_OK);
  ASSERT_EQ(mqtt_client_subscribe(&oc.c, "/a", 0), MQTT_OK);
  ASSERT_EQ(mqtt_client_subscribe(&oc.c, "/b", 0), MQTT_OK);
  // Entries 0 to 2 are the CONNECT and the two acknowledgements. The first two identifiers, 0xB451
  // and 0xEE28, are taken by those, so the subscribes get 0x7714 and 0x3B8A. A skip depends on the
  // identifier being queued, whichever packet type carries it.
  EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 3)->packet_id, ref[2]);
  EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 4)->packet_id, ref[3]);
}

TEST(MqttQueue, FullBufferThenCompaction) {
  // Room for the CONNECT and a few pings, nothing more.
  const size_t entry = sizeof(mqtt_queued_packet);
  // That is 33 bytes of CONNECT, three pings of 2 bytes and four queue entries. The extra alignof
  // - 1 covers what aligning the entries may cost, and it is too little for a fifth entry.
  offline_client oc(33 + 3 * 2 + 4 * entry + alignof(mqtt_queued_packet) - 1);
  ASSERT_EQ(oc.connect(), MQTT_OK);
  int pings = 0;
  while (mqtt_client_ping(&oc.c) == MQTT_OK) pings++;
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(oc.c.error, MQTT_ERROR_SEND_BUFFER_IS_FULL);
  EXPECT_EQ(mqtt_queue_len(&oc.c.mq), 4u);

  // Completed entries come back only when the oldest ones are complete.
  struct Case { const char *name; std::vector<int> states; size_t want_len; };
  // Only the unbroken run of complete entries at the front is dropped. In the first row three
  // complete entries stay behind one that still waits, so one unanswered packet can hold the space
  // of everything queued after it.
  const Case kCases[] = {
    {"oldest unfinished", {PKT_AWAITING_ACK, PKT_COMPLETE, PKT_COMPLETE, PKT_COMPLETE}, 4},
    {"two leading complete", {PKT_COMPLETE, PKT_COMPLETE, PKT_AWAITING_ACK, PKT_UNSENT}, 2},
    {"all complete", {PKT_COMPLETE, PKT_COMPLETE, PKT_COMPLETE, PKT_COMPLETE}, 0},
  };
  std::vector<uint8_t> snapshot = oc.sendbuf;
  // The saved queue consists of pointers into sendbuf, while the entries themselves lie in the
  // buffer. A reset therefore needs both copies, and it works only because assigning a vector of
  // equal size keeps its storage.
  mqtt_queue saved = oc.c.mq;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    oc.sendbuf = snapshot;  // same storage, same contents
    oc.c.mq = saved;
    std::vector<std::string> want_hex;
    for (size_t i = 0; i < 4; i++) {
      mqtt_queue_item(&oc.c.mq, i)->state = c.states[i];
      // A different time for each entry shows whether an entry's fields move along with its packet
      // bytes.
      mqtt_queue_item(&oc.c.mq, i)->time_sent = time_t(100 + i);
    }
    // The survivors are the last want_len entries. With want_len 2 they are the old entries 2 and
    // 3, which must turn up as 0 and 1 with times 102 and 103.
    for (size_t i = 4 - c.want_len; i < 4; i++) want_hex.push_back(entry_hex(mqtt_queue_item(&oc.c.mq, i)));
    mqtt_queue_compact(&oc.c.mq);
    ASSERT_EQ(mqtt_queue_len(&oc.c.mq), c.want_len);
    for (size_t i = 0; i < c.want_len; i++) {
      const mqtt_queued_packet *e = mqtt_queue_item(&oc.c.mq, i);
      EXPECT_EQ(entry_hex(e), want_hex[i]);
      EXPECT_EQ(e->time_sent, time_t(100 + (4 - c.want_len) + i));
    }
    if (c.want_len == 0) {
      EXPECT_EQ(oc.c.mq.curr, oc.c.mq.mem_start);
    } else if (c.want_len < 4) {
      // The surviving packet bytes slide to the start of the buffer, so each entry's start pointer
      // has to be adjusted as well. Entry pointers obtained before a compaction are stale
      // afterwards.
      EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 0)->start, oc.c.mq.mem_start);
    }
  }

  // Queueing into a full buffer reclaims what is complete by itself.
  oc.sendbuf = snapshot;
  oc.c.mq = saved;
  // Filling the buffer left an error in the client; clearing it lets the subscribe start from a
  // normal state.
  oc.c.error = MQTT_OK;
  mqtt_queue_item(&oc.c.mq, 0)->state = PKT_COMPLETE;  // the CONNECT, answered
  ASSERT_EQ(mqtt_client_subscribe(&oc.c, "/t", 0), MQTT_OK);
  ASSERT_EQ(mqtt_queue_len(&oc.c.mq), 4u);
  // Dropping the CONNECT frees 33 bytes and one entry, enough for the 9-byte SUBSCRIBE. The three
  // pings keep their order and move down one place, so the length is 4 again.
  EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 0)->control_type, MQTT_CONTROL_PINGREQ);
  EXPECT_EQ(mqtt_queue_item(&oc.c.mq, 3)->control_type, MQTT_CONTROL_SUBSCRIBE);
}

TEST(MqttQueueFind, PrefersUnfinishedAndMatchesType) {
  offline_client oc;
  ASSERT_EQ(oc.connect(), MQTT_OK);
  ASSERT_EQ(mqtt_client_ack(&oc.c, MQTT_CONTROL_PUBREC, 9), MQTT_OK);
  ASSERT_EQ(mqtt_client_ack(&oc.c, MQTT_CONTROL_PUBREC, 9), MQTT_OK);
  ASSERT_EQ(mqtt_client_ping(&oc.c), MQTT_OK);
  // Entries 1 and 2 are PUBRECs with the same identifier. While one is unfinished it wins, even
  // behind a complete one; when both are complete, the earlier is returned.
  mqtt_queue_item(&oc.c.mq, 1)->state = PKT_COMPLETE;
  const uint16_t id = 9, other = 10;
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PUBREC, &id), mqtt_queue_item(&oc.c.mq, 2));
  mqtt_queue_item(&oc.c.mq, 2)->state = PKT_COMPLETE;
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PUBREC, &id), mqtt_queue_item(&oc.c.mq, 1));
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PUBREC, &other), nullptr);
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PUBACK, &id), nullptr);
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PINGREQ, nullptr), mqtt_queue_item(&oc.c.mq, 3));
  mqtt_queue_item(&oc.c.mq, 3)->state = PKT_COMPLETE;
  // Without an identifier a complete entry is no match, unlike in the lookups by identifier above.
  // An answered ping therefore cannot be taken for one that still waits.
  EXPECT_EQ(mqtt_queue_find(&oc.c.mq, MQTT_CONTROL_PINGREQ, nullptr), nullptr);
}

TEST(MqttReadPacket, HostileAndValid) {
  struct Case { const char *name, *hex; int want; };
  // A positive result is the number of bytes the packet takes, 0 means more bytes are needed, and
  // a negative one is an error. A CONNACK with refusal code 1 still parses, since refusing is not
  // a format error. "30ffffff7f" announces the largest legal length and so only waits, while a
  // fifth length byte fails at once. In "publish qos1 without id" the topic uses up all 4 body
  // bytes and leaves none for the identifier.
  static const Case kCases[] = {
    {"connack", "20020001", 4},
    {"connack session flag 2", "20020200", MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS},
    {"connack code 6", "20020006", MQTT_ERROR_CONNACK_FORBIDDEN_CODE},
    {"connack long", "2003000000", MQTT_ERROR_MALFORMED_RESPONSE},
    {"connack short", "200100", MQTT_ERROR_MALFORMED_RESPONSE},
    {"connack incomplete", "200200", 0},
    {"one byte", "20", 0},
    {"empty", "", 0},
    {"publish qos0", "300400026162", 6},
    {"publish body < 4", "3003000161", MQTT_ERROR_MALFORMED_RESPONSE},
    {"publish topic past end", "300400056162", MQTT_ERROR_MALFORMED_RESPONSE},
    {"publish topic length ffff", "3004ffff6162", MQTT_ERROR_MALFORMED_RESPONSE},
    {"publish qos1 without id", "320400026162", MQTT_ERROR_MALFORMED_RESPONSE},
    {"publish qos1 with id", "3206000261620007", 8},
    {"puback", "40020001", 4},
    {"puback long", "4003000100", MQTT_ERROR_MALFORMED_RESPONSE},
    {"pubrel", "62020001", 4},
    {"pubrel wrong flags", "60020001", MQTT_ERROR_CONTROL_INVALID_FLAGS},
    {"suback", "9003000100", 5},
    {"suback without code", "90020001", MQTT_ERROR_MALFORMED_RESPONSE},
    {"unsuback", "b0020001", 4},
    {"pingresp", "d000", 2},
    {"pingresp with body", "d00100", MQTT_ERROR_MALFORMED_RESPONSE},
    {"reserved 0", "0000", MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {"reserved 15", "f000", MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {"connect from broker", "1000", MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
    {"subscribe from broker", "82020001", MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
    {"pingreq from broker", "c000", MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
    {"disconnect from broker", "e000", MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
    {"five length bytes", "30ffffffff01", MQTT_ERROR_INVALID_REMAINING_LENGTH},
    {"huge, incomplete", "30ffffff7f", 0},
    {"length cut short", "30ff", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // An exactly sized heap copy: the sanitizers see any read past the end.
    const std::vector<uint8_t> src = from_hex(c.hex);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[src.size() + 1]);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!src.empty()) memcpy(buf.get(), src.data(), src.size());
    mqtt_response r;
    EXPECT_EQ(mqtt_read_packet(&r, buf.get(), src.size()), c.want) << mqtt_error_name(c.want);
  }
}

TEST(MqttReadPacket, PublishFields) {
  // The low half of 0x3d is 1101: dup 8, QoS 2 as 4, retain 1. The body is 2 + 3 for the topic, 2
  // for the identifier and 2 for the message, 9 bytes, so the whole packet takes 11.
  const auto src = from_hex("3d090003616263beef6869");  // dup, qos 2, retain
  mqtt_response r;
  ASSERT_EQ(mqtt_read_packet(&r, src.data(), src.size()), 11);
  const mqtt_response_publish &p = r.decoded.publish;
  EXPECT_EQ(p.dup_flag, 1);
  EXPECT_EQ(p.qos_level, 2);
  EXPECT_EQ(p.retain_flag, 1);
  // Topic and message are not NUL-terminated and point into the input, so they need their sizes
  // and are valid only while src lives.
  EXPECT_EQ(std::string(static_cast<const char *>(p.topic_name), p.topic_name_size), "abc");
  EXPECT_EQ(p.packet_id, 0xBEEF);
  EXPECT_EQ(std::string(static_cast<const char *>(p.application_message),
                        p.application_message_size),
            "hi");
}

// Random bytes, many of them with a plausible first byte: whatever the
// reader makes of them stays inside the buffer.
TEST(MqttReadPacket, RandomInputStaysInBounds) {
  static const uint8_t kFirst[] = {0x20, 0x30, 0x32, 0x34, 0x3B, 0x40, 0x50, 0x62, 0x70, 0x90, 0xB0, 0xD0};
  for (uint32_t seed = 1; seed <= 20000; seed++) {
    auto bytes = kor_test::random_bytes(1 + seed % 23, seed);
    if (seed % 3) bytes[0] = kFirst[seed % sizeof kFirst];
    // Odd seeds get a length from 0 to size + 1. The body then may end early, fit exactly at size
    // - 2 or run past the input, where a plain random byte would mostly be far too large for these
    // short buffers.
    if (bytes.size() > 1 && seed % 2) bytes[1] = uint8_t(bytes[1] % (bytes.size() + 2));
    std::unique_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
    memcpy(buf.get(), bytes.data(), bytes.size());
    mqtt_response r;
    const int n = mqtt_read_packet(&r, buf.get(), bytes.size());
    ASSERT_LE(n, int(bytes.size())) << seed;
    // The decoded fields mean something only after a complete PUBLISH, so results of 0 or below
    // are not looked into.
    if (n > 0 && r.fixed_header.control_type == MQTT_CONTROL_PUBLISH) {
      const auto *lo = buf.get(), *hi = buf.get() + n;
      const auto *t = static_cast<const uint8_t *>(r.decoded.publish.topic_name);
      const auto *m = static_cast<const uint8_t *>(r.decoded.publish.application_message);
      ASSERT_TRUE(t >= lo && t + r.decoded.publish.topic_name_size <= hi) << seed;
      // The message is whatever remains after the topic and identifier, so it must end exactly
      // where the packet does. That end is buf + n, not the end of the buffer, as further bytes
      // may follow the packet.
      ASSERT_TRUE(m >= lo && m + r.decoded.publish.application_message_size == hi) << seed;
    }
  }
}

}  // namespace
