// mqtt_int.h: what the MQTT client's own files (and its tests) share: the
// packet writers and readers, the send queue and the transport helpers.
//
// Writers put one packet at `buf` and return its length, 0 when `bufsz` is
// too small for the whole packet (nothing useful written), or a negative
// MQTTErrors code. Readers take untrusted bytes and never look past
// `bufsz`.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mqtt.h"

struct mqtt_fixed_header {
  uint8_t control_type;     // MQTTControlPacketType
  uint8_t control_flags;    // low nibble of the first byte
  uint32_t remaining_length;
};

// A received packet, decoded. Pointers point into the receive buffer.
struct mqtt_response {
  struct mqtt_fixed_header fixed_header;
  union {
    struct {
      uint8_t session_present_flag;
      uint8_t return_code;
    } connack;
    struct mqtt_response_publish publish;
    struct {
      uint16_t packet_id;
    } ack;  // PUBACK, PUBREC, PUBREL, PUBCOMP, UNSUBACK
    struct {
      uint16_t packet_id;
      const uint8_t *return_codes;
      size_t num_return_codes;
    } suback;
  } decoded;
};

// mqtt_write_fixed_header writes type, flags and the remaining length. It
// returns the header's length (2..5) when the buffer also holds the
// `remaining_length` bytes that follow, else 0.
// MQTT_ERROR_CONTROL_FORBIDDEN_TYPE: type 0 or 15.
// MQTT_ERROR_CONTROL_INVALID_FLAGS: flags other than PUBREL, SUBSCRIBE and
//   UNSUBSCRIBE 0x2, any for PUBLISH, 0x0 for the rest.
// MQTT_ERROR_INVALID_REMAINING_LENGTH: above MQTT_MAX_REMAINING_LENGTH.
int mqtt_write_fixed_header(uint8_t *buf, size_t bufsz, const struct mqtt_fixed_header *fh);

// mqtt_write_connect writes a CONNECT (protocol "MQTT", level 4).
// MQTT_ERROR_CLEAN_SESSION_IS_REQUIRED: empty client id without clean session.
// MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE: a will topic without a message.
// MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS: will QoS 3.
// MQTT_ERROR_MALFORMED_REQUEST: a string longer than 65535 bytes.
int mqtt_write_connect(uint8_t *buf, size_t bufsz, const char *client_id, const char *will_topic,
                       const void *will_message, size_t will_message_size, const char *user_name,
                       const char *password, uint8_t connect_flags, uint16_t keep_alive);

// mqtt_write_subscribe writes one SUBSCRIBE of `n` topics (qos[i] each).
// MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS: more than MQTT_SUBSCRIBE_MAX_TOPICS.
// MQTT_ERROR_MALFORMED_REQUEST: no topic, a topic over 65535 bytes or a QoS
//   above 2.
int mqtt_write_subscribe(uint8_t *buf, size_t bufsz, uint16_t packet_id,
                         const char *const *topics, const uint8_t *qos, size_t n);

// mqtt_write_ack writes PUBACK, PUBREC, PUBREL or PUBCOMP for `packet_id`;
// another type is MQTT_ERROR_MALFORMED_REQUEST.
int mqtt_write_ack(uint8_t *buf, size_t bufsz, uint8_t control_type, uint16_t packet_id);

// mqtt_write_pingreq writes C0 00.
int mqtt_write_pingreq(uint8_t *buf, size_t bufsz);

// mqtt_read_fixed_header decodes the fixed header at `buf`. It returns the
// header's length when the whole packet is in the buffer, 0 while it is not,
// or MQTT_ERROR_CONTROL_FORBIDDEN_TYPE, MQTT_ERROR_CONTROL_INVALID_FLAGS or
// MQTT_ERROR_INVALID_REMAINING_LENGTH (a fifth length byte).
int mqtt_read_fixed_header(struct mqtt_fixed_header *fh, const uint8_t *buf, size_t bufsz);

// mqtt_read_packet decodes one packet from the broker. It returns the bytes
// it occupies, 0 while incomplete, or a negative code: the fixed-header
// codes, MQTT_ERROR_MALFORMED_RESPONSE (lengths that break the packet's
// rules), MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS / _CODE, or
// MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE (a type brokers do not send).
int mqtt_read_packet(struct mqtt_response *resp, const uint8_t *buf, size_t bufsz);

// The send queue over `buf`. mqtt_queue_init aligns the end down for the
// entries and starts empty.
void mqtt_queue_init(struct mqtt_queue *mq, uint8_t *buf, size_t bufsz);
// mqtt_queue_add records the `nbytes` just written at `curr` (nbytes <=
// curr_sz) as the newest entry, PKT_UNSENT; it returns that entry.
struct mqtt_queued_packet *mqtt_queue_add(struct mqtt_queue *mq, size_t nbytes);
// mqtt_queue_compact drops the leading completed entries and moves the rest
// to the start of the buffer.
void mqtt_queue_compact(struct mqtt_queue *mq);
// mqtt_queue_find returns the oldest entry of `control_type` that carries
// `packet_id`, preferring one still unfinished; with packet_id null, the
// oldest unfinished entry of that type. Null when there is none.
struct mqtt_queued_packet *mqtt_queue_find(const struct mqtt_queue *mq, uint8_t control_type,
                                           const uint16_t *packet_id);

// mqtt_next_packet_id steps the identifier state and returns the first value
// no queued entry carries (never 0).
uint16_t mqtt_next_packet_id(struct mqtt_client *client);

// mqtt_send_all sends all `len` bytes: MQTT_OK, or MQTT_ERROR_SOCKET_ERROR
// when a send fails, returns 0 or would block.
int mqtt_send_all(odr_socket_t fd, const uint8_t *buf, size_t len);
// mqtt_recv_available reads what the socket has, up to `bufsz`: the byte
// count (0 included; a closed connection reads as 0) or
// MQTT_ERROR_SOCKET_ERROR.
long mqtt_recv_available(odr_socket_t fd, uint8_t *buf, size_t bufsz);

// One service call handles at most this many received packets; the rest
// wait in the receive buffer and the socket for the next calls, so a broker
// that floods cannot keep the caller's thread in one call.
inline constexpr int MQTT_RECV_MAX_PACKETS = 16;

// mqtt_client_recv reads what the socket has and handles the whole packets
// received, at most MQTT_RECV_MAX_PACKETS of them: MQTT_OK, or the error
// that ended the round (also stored in client->error).
int mqtt_client_recv(struct mqtt_client *client);
int mqtt_client_send(struct mqtt_client *client);
