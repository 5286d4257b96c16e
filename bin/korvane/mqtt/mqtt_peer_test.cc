// The MQTT client over a real loopback TCP connection to a scripted peer
// that plays the broker, with the client's clock driven by hand.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kor_test.h"
#include "mqtt.h"
#include "mqtt_int.h"
#include "mqtt_test_peer.h"

namespace {

using namespace std::chrono_literals;
using kor_test::from_hex;
using kor_test::to_hex;
using mqtt_test::manual_clock;
using mqtt_test::received;
using mqtt_test::scripted_peer;

std::string hex_of(const std::string &s) {
  return to_hex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

const std::string kConnectHex =
    "101f00044d51545404c2019000000007" + hex_of("korvane") + "0008" + hex_of("12345678");

// A PUBLISH from the broker: flags, topic, identifier (QoS > 0), message.
const auto publish = mqtt_test::publish_packet;

// One client on one fresh connection to a scripted peer.
struct peer_session {
  explicit peer_session(size_t sendsz = 2048, size_t recvsz = 1024, uint16_t keep_alive = 400)
      : sendbuf(sendsz), recvbuf(recvsz) {
    const odr_socket_t s = mqtt_tcp_connect("127.0.0.1", peer.service().c_str());
    EXPECT_NE(s, ODR_BAD_SOCKET);
    fd.reset(s);
    EXPECT_TRUE(peer.accept());
    EXPECT_EQ(mqtt_client_init(&c, s, sendbuf.data(), sendbuf.size(), recvbuf.data(),
                               recvbuf.size(), mqtt_test::record_publish),
              MQTT_OK);
    c.publish_response_callback_state = &got;
    EXPECT_EQ(mqtt_client_connect(&c, nullptr, nullptr, nullptr, 0, "korvane", "12345678",
                                  MQTT_CONNECT_CLEAN_SESSION, keep_alive),
              MQTT_OK);
  }

  // Sends the CONNECT and answers it with CONNACK 0.
  void open_session() {
    ASSERT_EQ(mqtt_client_sync(&c), MQTT_OK);
    ASSERT_EQ(peer.recv_hex(33), kConnectHex);
    peer.send_hex("20020000");
    ASSERT_TRUE(sync_until([&] { return connect_entry()->state == PKT_COMPLETE; }));
    ASSERT_EQ(c.error, MQTT_OK);
  }

  // Runs service calls until `cond` holds (at most 5 s); the last result is
  // kept in `last`.
  bool sync_until(const std::function<bool()> &cond) {
    return kor_test::wait_until(5s, [&] {
      last = mqtt_client_sync(&c);
      return cond();
    });
  }
  bool sync_until_error(int code) {
    return sync_until([&] { return c.error == code; });
  }

  mqtt_queued_packet *connect_entry() { return mqtt_queue_item(&c.mq, 0); }
  mqtt_queued_packet *newest() { return mqtt_queue_item(&c.mq, mqtt_queue_len(&c.mq) - 1); }
  size_t recv_fill() const { return size_t(c.recv_buffer.curr - c.recv_buffer.mem_start); }

  scripted_peer peer;
  kor::unique_socket fd;
  std::vector<uint8_t> sendbuf, recvbuf;
  mqtt_client c{};
  std::vector<received> got;
  int last = MQTT_OK;
};

TEST(MqttPeer, ConnackCodes) {
  struct Case { const char *connack; int want; };
  static const Case kCases[] = {
    {"20020000", MQTT_OK},
    {"20020100", MQTT_OK},  // session present
    {"20020001", MQTT_ERROR_CONNECTION_REFUSED},
    {"20020002", MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED},
    {"20020005", MQTT_ERROR_CONNECTION_REFUSED},
    {"20020006", MQTT_ERROR_CONNACK_FORBIDDEN_CODE},
    {"20020200", MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.connack);
    manual_clock clock;
    peer_session s;
    ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
    ASSERT_EQ(s.peer.recv_hex(33), kConnectHex);
    s.peer.send_hex(k.connack);
    if (k.want == MQTT_OK) {
      ASSERT_TRUE(s.sync_until([&] { return s.connect_entry()->state == PKT_COMPLETE; }));
      EXPECT_EQ(s.last, MQTT_OK);
      continue;
    }
    ASSERT_TRUE(s.sync_until_error(k.want)) << mqtt_error_name(s.c.error);
    EXPECT_EQ(s.last, k.want);
    // The error is final: nothing queues, nothing more goes out, even a
    // packet that is due.
    EXPECT_EQ(mqtt_client_subscribe(&s.c, "/t", 0), k.want);
    clock.advance(1000);
    EXPECT_EQ(mqtt_client_sync(&s.c), k.want);
    EXPECT_EQ(mqtt_client_sync(&s.c), k.want);
    EXPECT_FALSE(s.peer.pending());
  }
}

TEST(MqttPeer, SubscribeAndSuback) {
  struct Case { const char *codes; int want; };
  static const Case kCases[] = {
    {"00", MQTT_OK},
    {"02", MQTT_OK},
    {"80", MQTT_ERROR_SUBSCRIBE_FAILED},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.codes);
    manual_clock clock;
    peer_session s;
    s.open_session();
    ASSERT_EQ(mqtt_client_subscribe(&s.c, "/band/x", 2), MQTT_OK);
    ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
    EXPECT_EQ(s.peer.recv_hex(14), "820cb4510007" + hex_of("/band/x") + "02");
    s.peer.send_hex(std::string("9003b451") + k.codes);
    ASSERT_TRUE(s.sync_until([&] { return s.newest()->state == PKT_COMPLETE; }));
    EXPECT_EQ(s.c.error, k.want);
  }
}

TEST(MqttPeer, PacketSplitOverTwoCalls) {
  const auto pkt = publish(0x00, "/band/t", 0, R"({"event": "conf"})");
  for (size_t cut : {size_t(1), size_t(2), size_t(5), pkt.size() - 1}) {
    SCOPED_TRACE(cut);
    manual_clock clock;
    peer_session s;
    s.open_session();
    s.peer.send(std::vector<uint8_t>(pkt.begin(), pkt.begin() + long(cut)));
    ASSERT_TRUE(s.sync_until([&] { return s.recv_fill() == cut; }));
    EXPECT_EQ(s.last, MQTT_OK);
    EXPECT_TRUE(s.got.empty());
    s.peer.send(std::vector<uint8_t>(pkt.begin() + long(cut), pkt.end()));
    ASSERT_TRUE(s.sync_until([&] { return !s.got.empty(); }));
    ASSERT_EQ(s.got.size(), 1u);
    EXPECT_EQ(s.got[0].topic, "/band/t");
    EXPECT_EQ(s.got[0].message, R"({"event": "conf"})");
    EXPECT_EQ(s.recv_fill(), 0u);
    EXPECT_EQ(s.c.error, MQTT_OK);
  }
}

TEST(MqttPeer, SeveralPacketsInOneRead) {
  manual_clock clock;
  peer_session s;
  s.open_session();
  std::vector<uint8_t> burst;
  for (int i = 0; i < 5; i++) {
    const auto p = publish(0x00, "/t", 0, "m" + std::to_string(i));
    burst.insert(burst.end(), p.begin(), p.end());
  }
  s.peer.send(burst);
  ASSERT_TRUE(s.sync_until([&] { return s.got.size() == 5; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(s.got[size_t(i)].message, "m" + std::to_string(i));
}

// More than the receive buffer holds at once, in one burst: the buffer fills
// up with whole packets and the head of the next one, and each round must
// make room and go on rather than take a full buffer for an oversized packet.
TEST(MqttPeer, BurstLargerThanReceiveBuffer) {
  struct Case { size_t recvsz; int count; };
  static const Case kCases[] = {{64, 12}, {24, 12}, {23, 12}};
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.recvsz);
    manual_clock clock;
    peer_session s(2048, k.recvsz);
    s.open_session();
    std::vector<uint8_t> burst;
    for (int i = 0; i < k.count; i++) {
      // QoS 1 packets of 23 bytes each, so their acknowledgements queue too.
      const auto p = publish(0x02, "/band/t", uint16_t(100 + i), "message-" + std::to_string(10 + i));
      ASSERT_EQ(p.size(), 23u);
      burst.insert(burst.end(), p.begin(), p.end());
    }
    s.peer.send(burst);
    ASSERT_TRUE(s.sync_until([&] { return s.got.size() == size_t(k.count); }))
        << s.got.size() << " " << mqtt_error_name(s.c.error);
    EXPECT_EQ(s.c.error, MQTT_OK);
    for (int i = 0; i < k.count; i++) {
      EXPECT_EQ(s.got[size_t(i)].message, "message-" + std::to_string(10 + i));
      EXPECT_EQ(s.got[size_t(i)].packet_id, 100 + i);
    }
    std::string want;
    for (int i = 0; i < k.count; i++) {
      char ack[16];
      snprintf(ack, sizeof ack, "4002%04x", 100 + i);
      want += ack;
    }
    EXPECT_EQ(s.peer.recv_hex(size_t(4 * k.count)), want);
  }
}

// A broker that floods PUBLISH packets: each service call returns after at
// most MQTT_RECV_MAX_PACKETS of them, the following calls take the rest, and
// every message arrives once, in order, with its acknowledgement.
TEST(MqttPeer, FloodIsHandledInBoundedCalls) {
  manual_clock clock;
  peer_session s;
  s.open_session();
  constexpr int kCount = 3000;
  std::vector<uint8_t> flood;
  for (int i = 0; i < kCount; i++) {
    const auto p = publish(0x02, "/band/t", uint16_t(1 + i), "m" + std::to_string(i));
    flood.insert(flood.end(), p.begin(), p.end());
  }
  s.peer.flood(std::move(flood));
  size_t most = 0;
  int calls = 0;
  ASSERT_TRUE(kor_test::wait_until(20s, [&] {
    const size_t before = s.got.size();
    EXPECT_EQ(mqtt_client_sync(&s.c), MQTT_OK) << mqtt_error_name(s.c.error);
    calls++;
    most = std::max(most, s.got.size() - before);
    return s.got.size() >= size_t(kCount) || s.c.error != MQTT_OK;
  })) << s.got.size();
  EXPECT_TRUE(s.peer.join_flood());
  EXPECT_EQ(s.c.error, MQTT_OK);
  EXPECT_LE(most, size_t(MQTT_RECV_MAX_PACKETS));
  EXPECT_GE(calls, kCount / MQTT_RECV_MAX_PACKETS);
  ASSERT_EQ(s.got.size(), size_t(kCount));
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(s.got[size_t(i)].message, "m" + std::to_string(i));
    ASSERT_EQ(s.got[size_t(i)].packet_id, 1 + i);
  }
  // The acknowledgements of the last round went out with it.
  std::string want;
  for (int i = 0; i < kCount; i++) {
    char ack[16];
    snprintf(ack, sizeof ack, "4002%04x", 1 + i);
    want += ack;
  }
  EXPECT_EQ(s.peer.recv_hex(size_t(4 * kCount)), want);
}

TEST(MqttPeer, PacketLargerThanReceiveBuffer) {
  manual_clock clock;
  peer_session s(2048, 64);
  s.open_session();
  // Exactly the buffer's size still fits.
  s.peer.send(publish(0x00, "/t", 0, std::string(64 - 6, 'a')));
  ASSERT_TRUE(s.sync_until([&] { return s.got.size() == 1; }));
  EXPECT_EQ(s.got[0].message.size(), 58u);
  s.peer.send(publish(0x00, "/t", 0, std::string(100, 'b')));
  ASSERT_TRUE(s.sync_until_error(MQTT_ERROR_RECV_BUFFER_TOO_SMALL));
  EXPECT_EQ(s.last, MQTT_ERROR_RECV_BUFFER_TOO_SMALL);
  EXPECT_EQ(s.got.size(), 1u);
}

TEST(MqttPeer, HostilePacketsStopTheClient) {
  struct Case { const char *name, *hex; int want; };
  static const Case kCases[] = {
    {"puback of unknown", "40021234", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"pubrec of unknown", "50021234", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"pubrel of unknown", "62021234", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"pubcomp of unknown", "70021234", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"suback of unknown", "9003123400", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"unsuback of unknown", "b0021234", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"pingresp unasked", "d000", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"second connack", "20020000", MQTT_ERROR_ACK_OF_UNKNOWN},
    {"reserved type 0", "0000", MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {"reserved type 15", "f000", MQTT_ERROR_CONTROL_FORBIDDEN_TYPE},
    {"subscribe from broker", "82020001", MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE},
    {"five length bytes", "30ffffffff01", MQTT_ERROR_INVALID_REMAINING_LENGTH},
    {"topic past the packet", "30040009616263", MQTT_ERROR_MALFORMED_RESPONSE},
  };
  for (const Case &k : kCases) {
    SCOPED_TRACE(k.name);
    manual_clock clock;
    peer_session s;
    s.open_session();
    s.peer.send_hex(k.hex);
    ASSERT_TRUE(s.sync_until_error(k.want)) << mqtt_error_name(s.c.error);
    EXPECT_EQ(s.last, k.want);
    EXPECT_TRUE(s.got.empty());
  }
}

TEST(MqttPeer, Qos1AndQos2Flows) {
  manual_clock clock;
  peer_session s;
  s.open_session();

  s.peer.send(publish(0x02, "/t", 0x0102, "one"));
  ASSERT_TRUE(s.sync_until([&] { return s.got.size() == 1; }));
  EXPECT_EQ(s.got[0].qos, 1);
  EXPECT_EQ(s.peer.recv_hex(4), "40020102");
  EXPECT_EQ(s.newest()->state, PKT_COMPLETE);  // PUBACK needs no answer

  s.peer.send(publish(0x04, "/t", 7, "two"));
  ASSERT_TRUE(s.sync_until([&] { return s.got.size() == 2; }));
  EXPECT_EQ(s.peer.recv_hex(4), "50020007");
  // The broker sends it again before our PUBREC reached it: same message.
  s.peer.send(publish(0x0C, "/t", 7, "two"));
  s.peer.send_hex("62020007");
  ASSERT_TRUE(s.sync_until([&] { return s.newest()->control_type == MQTT_CONTROL_PUBCOMP; }));
  EXPECT_EQ(s.peer.recv_hex(4), "70020007");
  EXPECT_EQ(s.got.size(), 2u);
  EXPECT_FALSE(s.peer.pending());

  // Once its flow is finished the broker may use the identifier again.
  s.peer.send(publish(0x04, "/t", 7, "three"));
  ASSERT_TRUE(s.sync_until([&] { return s.got.size() == 3; }));
  EXPECT_EQ(s.got[2].message, "three");
  EXPECT_EQ(s.peer.recv_hex(4), "50020007");
  EXPECT_EQ(s.c.error, MQTT_OK);
}

TEST(MqttPeer, KeepAlivePingAndResend) {
  manual_clock clock(5000);
  peer_session s;
  s.open_session();  // CONNECT sent at 5000

  clock.set(5400);
  ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
  EXPECT_EQ(mqtt_queue_find(&s.c.mq, MQTT_CONTROL_PINGREQ, nullptr), nullptr);

  // The first call past the keep-alive queues the ping; the next sends it.
  clock.set(5401);
  ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
  mqtt_queued_packet *ping = mqtt_queue_find(&s.c.mq, MQTT_CONTROL_PINGREQ, nullptr);
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->state, PKT_UNSENT);
  EXPECT_FALSE(s.peer.pending());
  ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
  EXPECT_EQ(s.peer.recv_hex(2), "c000");
  EXPECT_EQ(ping->state, PKT_AWAITING_ACK);

  // Unanswered, it goes again once more than 30 s have passed, each time.
  for (time_t sent = 5401; sent < 5401 + 3 * 31; sent += 31) {
    SCOPED_TRACE(sent);
    clock.set(sent + 30);
    ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
    EXPECT_FALSE(s.peer.pending());
    clock.set(sent + 31);
    ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
    EXPECT_EQ(s.peer.recv_hex(2), "c000");
  }
  EXPECT_EQ(s.c.number_of_timeouts, 3);
  EXPECT_EQ(mqtt_queue_len(&s.c.mq), 2u);  // still the one ping

  s.peer.send_hex("d000");
  ASSERT_TRUE(s.sync_until([&] { return ping->state == PKT_COMPLETE; }));
  clock.advance(100);
  ASSERT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
  EXPECT_FALSE(s.peer.pending());
  EXPECT_EQ(s.c.error, MQTT_OK);
}

TEST(MqttPeer, FullSendBufferStillSends) {
  manual_clock clock;
  // Room for the CONNECT and a few SUBSCRIBEs only.
  peer_session s(33 + 3 * 9 + 4 * sizeof(mqtt_queued_packet) + alignof(mqtt_queued_packet));
  int queued = 0;
  int rv;
  while ((rv = mqtt_client_subscribe(&s.c, "/t", 0)) == MQTT_OK) queued++;
  EXPECT_EQ(rv, MQTT_ERROR_SEND_BUFFER_IS_FULL);
  ASSERT_EQ(queued, 3);
  EXPECT_EQ(s.c.error, MQTT_ERROR_SEND_BUFFER_IS_FULL);

  // The full buffer does not hold back what is already queued, and the
  // round itself succeeds.
  EXPECT_EQ(mqtt_client_sync(&s.c), MQTT_OK);
  EXPECT_EQ(s.peer.recv_hex(33), kConnectHex);
  for (int i = 0; i < queued; i++) {
    const std::string sub = s.peer.recv_hex(9);
    EXPECT_EQ(sub.substr(0, 4), "8207");
    EXPECT_EQ(sub.substr(8), "0002" + hex_of("/t") + "00");
  }
  for (size_t i = 0; i < mqtt_queue_len(&s.c.mq); i++)
    EXPECT_EQ(mqtt_queue_item(&s.c.mq, i)->state, PKT_AWAITING_ACK);
  EXPECT_EQ(s.c.error, MQTT_ERROR_SEND_BUFFER_IS_FULL);
}

TEST(MqttPeer, PeerGoneFailsTheNextSend) {
  manual_clock clock;
  peer_session s;
  s.open_session();
  s.peer.close();
  // The closed connection reads as nothing; the sends that follow (pings
  // once the keep-alive has passed) fail without a signal.
  ASSERT_TRUE(kor_test::wait_until(5s, [&] {
    clock.advance(401);
    s.last = mqtt_client_sync(&s.c);
    return s.c.error == MQTT_ERROR_SOCKET_ERROR;
  }));
  EXPECT_EQ(s.last, MQTT_ERROR_SOCKET_ERROR);
  EXPECT_EQ(mqtt_client_sync(&s.c), MQTT_ERROR_SOCKET_ERROR);
}

TEST(MqttTcpConnect, Failures) {
  EXPECT_EQ(mqtt_tcp_connect("127.0.0.1", "0"), ODR_BAD_SOCKET);
  EXPECT_EQ(mqtt_tcp_connect("127.0.0.1", "no-such-service"), ODR_BAD_SOCKET);
  // A port nobody listens on: take one and close it again.
  const uint16_t port = kor_test::free_tcp_port();
  EXPECT_EQ(mqtt_tcp_connect("127.0.0.1", std::to_string(port).c_str()), ODR_BAD_SOCKET);
}

// Random bytes from the "broker", many of them starting like real packets:
// the client ends in some state, reads nothing outside its buffers (the
// sanitizer build checks) and the process lives on.
TEST(MqttClientFuzz, RandomStreams) {
  static const uint8_t kFirst[] = {0x20, 0x30, 0x32, 0x34, 0x40, 0x50, 0x62, 0x70, 0x90, 0xD0};
  manual_clock clock;
  for (uint32_t seed = 1; seed <= 300; seed++) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    kor::unique_socket mine(sv[0]), theirs(sv[1]);
    ASSERT_EQ(odr_set_nonblock(mine.get(), true), 0);
    std::vector<uint8_t> sendbuf(256), recvbuf(96);
    mqtt_client c;
    std::vector<received> got;
    ASSERT_EQ(mqtt_client_init(&c, mine.get(), sendbuf.data(), sendbuf.size(), recvbuf.data(),
                               recvbuf.size(), mqtt_test::record_publish),
              MQTT_OK);
    c.publish_response_callback_state = &got;
    ASSERT_EQ(mqtt_client_connect(&c, nullptr, nullptr, nullptr, 0, "u", "p", 0x02, 10), MQTT_OK);
    ASSERT_EQ(mqtt_client_subscribe(&c, "/t", 2), MQTT_OK);
    auto bytes = kor_test::random_bytes(40 + seed % 200, seed);
    for (size_t i = 0; i + 1 < bytes.size(); i += 1 + bytes[i + 1] % 9) {
      if (bytes[i] & 1) bytes[i] = kFirst[bytes[i] % sizeof kFirst];
    }
    for (size_t off = 0; off < bytes.size(); off += 37) {
      const size_t n = std::min<size_t>(37, bytes.size() - off);
      ASSERT_EQ(::send(theirs.get(), bytes.data() + off, n, 0), long(n));
      clock.advance(7);
      const int rv = mqtt_client_sync(&c);
      ASSERT_TRUE(rv == MQTT_OK || rv < 0) << rv;
      // Drain what the client sent so its sends never block.
      uint8_t sink[512];
      while (::recv(theirs.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    ASSERT_LE(size_t(c.recv_buffer.curr - c.recv_buffer.mem_start), recvbuf.size());
  }
}

}  // namespace
