// mqtt.h: a small MQTT 3.1.1 client for the event channel.
//
// One `mqtt_client` keeps one session with the broker over a non-blocking TCP
// socket. It never blocks, never allocates and has no thread: packets are
// written in place into the caller's send buffer (the send queue lives inside
// it) and read in place from the caller's receive buffer, and all work happens
// in the periodic service call mqtt_client_sync, which first receives and
// handles what the broker sent and then sends what is due, keep-alive pings
// included.
//
// A client has no lock: one thread at a time may use it, and its publish
// callback runs inside mqtt_client_sync on the caller's thread.
//
// Errors are sticky. Once `error` holds a negative code the client stays in
// that state for good: later service calls still receive and hand out
// messages, but queueing refuses to queue and sending returns the stored
// code. MQTT_ERROR_SEND_BUFFER_IS_FULL is the one code that does not stop
// sending, so what is already queued still goes out.
//
// Time: keep-alive and resends count whole seconds of the wall clock, read
// through mqtt_set_time_source so that tests can drive it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "odr_sock.h"

// Result codes. MQTT_OK is 1; every error is INT_MIN plus its index, so the
// codes read as 0x80000000 + index when printed as unsigned 32-bit numbers.
// 0 is the writers' "buffer too small".
enum MQTTErrors : int {
  MQTT_UNKNOWN_ERROR = INT_MIN,
  MQTT_ERROR_NULLPTR,
  MQTT_ERROR_CONTROL_FORBIDDEN_TYPE,
  MQTT_ERROR_CONTROL_INVALID_FLAGS,
  MQTT_ERROR_CONTROL_WRONG_TYPE,
  MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED,
  MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE,
  MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS,
  MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS,
  MQTT_ERROR_CONNACK_FORBIDDEN_CODE,
  MQTT_ERROR_PUBLISH_FORBIDDEN_QOS,
  MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS,
  MQTT_ERROR_MALFORMED_RESPONSE,
  MQTT_ERROR_UNSUBSCRIBE_TOO_MANY_TOPICS,
  MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE,
  MQTT_ERROR_CONNECT_NOT_CALLED,
  MQTT_ERROR_SEND_BUFFER_IS_FULL,
  MQTT_ERROR_SOCKET_ERROR,
  MQTT_ERROR_MALFORMED_REQUEST,
  MQTT_ERROR_RECV_BUFFER_TOO_SMALL,
  MQTT_ERROR_ACK_OF_UNKNOWN,
  MQTT_ERROR_NOT_IMPLEMENTED,
  MQTT_ERROR_CONNECTION_REFUSED,
  MQTT_ERROR_SUBSCRIBE_FAILED,
  MQTT_ERROR_CONNECTION_CLOSED,
  MQTT_ERROR_INITIAL_RECONNECT,
  MQTT_ERROR_INVALID_REMAINING_LENGTH,
  MQTT_ERROR_CLEAN_SESSION_IS_REQUIRED,
  MQTT_ERROR_RECONNECTING,
  MQTT_OK = 1,
};

// mqtt_error_name returns the code's name ("MQTT_ERROR_SOCKET_ERROR", ...),
// "MQTT_OK" for any positive code and "MQTT_ERROR: Buffer too small." for 0.
// A negative value outside the table gives "MQTT_UNKNOWN_ERROR".
const char *mqtt_error_name(int code);

// Control packet types (the high nibble of a packet's first byte).
enum MQTTControlPacketType : uint8_t {
  MQTT_CONTROL_CONNECT = 1,
  MQTT_CONTROL_CONNACK = 2,
  MQTT_CONTROL_PUBLISH = 3,
  MQTT_CONTROL_PUBACK = 4,
  MQTT_CONTROL_PUBREC = 5,
  MQTT_CONTROL_PUBREL = 6,
  MQTT_CONTROL_PUBCOMP = 7,
  MQTT_CONTROL_SUBSCRIBE = 8,
  MQTT_CONTROL_SUBACK = 9,
  MQTT_CONTROL_UNSUBSCRIBE = 10,
  MQTT_CONTROL_UNSUBACK = 11,
  MQTT_CONTROL_PINGREQ = 12,
  MQTT_CONTROL_PINGRESP = 13,
  MQTT_CONTROL_DISCONNECT = 14,
};

// Bits of the CONNECT flags byte.
inline constexpr uint8_t MQTT_CONNECT_RESERVED = 0x01;
inline constexpr uint8_t MQTT_CONNECT_CLEAN_SESSION = 0x02;
inline constexpr uint8_t MQTT_CONNECT_WILL_FLAG = 0x04;
inline constexpr uint8_t MQTT_CONNECT_WILL_QOS_MASK = 0x18;
inline constexpr uint8_t MQTT_CONNECT_WILL_RETAIN = 0x20;
inline constexpr uint8_t MQTT_CONNECT_PASSWORD = 0x40;
inline constexpr uint8_t MQTT_CONNECT_USER_NAME = 0x80;

inline constexpr time_t MQTT_RESPONSE_TIMEOUT_S = 30;   // resend of an unacknowledged packet
inline constexpr uint32_t MQTT_MAX_REMAINING_LENGTH = 0x0FFFFFFF;
inline constexpr size_t MQTT_SUBSCRIBE_MAX_TOPICS = 7;

// A decoded PUBLISH. The pointers point into the receive buffer and are valid
// only during the callback; the topic and message are not terminated.
struct mqtt_response_publish {
  uint8_t dup_flag;
  uint8_t qos_level;      // 0..3 as sent; 3 is a broker fault, delivered as is
  uint8_t retain_flag;
  uint16_t topic_name_size;
  const void *topic_name;
  uint16_t packet_id;     // 0 for QoS 0
  const void *application_message;
  size_t application_message_size;
};

// mqtt_publish_cb is called once for every PUBLISH received (a QoS 2
// duplicate of a message still being acknowledged is not delivered again).
using mqtt_publish_cb = void (*)(void *state, const struct mqtt_response_publish *publish);

enum MQTTQueuedMessageState : int {
  PKT_UNSENT = 0,
  PKT_AWAITING_ACK = 1,
  PKT_COMPLETE = 2,
};

// One packet of the send queue.
struct mqtt_queued_packet {
  uint8_t *start;         // its bytes, inside the send buffer
  size_t size;            // bytes
  int state;              // MQTTQueuedMessageState
  time_t time_sent;       // s, wall clock; valid once sent
  uint8_t control_type;   // MQTTControlPacketType
  uint16_t packet_id;     // 0 for packets that carry none
};

// The send queue. Packet bytes grow up from mem_start; the entries grow down
// from mem_end, the oldest at the very end, the newest at queue_tail.
// curr_sz is what the next packet may take: the gap between curr and
// queue_tail less the room of one more entry (0 when there is no such room).
struct mqtt_queue {
  uint8_t *mem_start;
  uint8_t *mem_end;                     // aligned down for the entries
  uint8_t *curr;                        // where the next packet is written
  size_t curr_sz;
  struct mqtt_queued_packet *queue_tail;  // lowest (newest) entry
};

// mqtt_queue_len returns the number of entries; mqtt_queue_item returns entry
// `i`, 0 being the oldest (i < mqtt_queue_len).
size_t mqtt_queue_len(const struct mqtt_queue *mq);
struct mqtt_queued_packet *mqtt_queue_item(const struct mqtt_queue *mq, size_t i);

struct mqtt_client {
  odr_socket_t socketfd;
  uint16_t pid_lfsr;            // packet-identifier state, 0 before the first
  uint16_t keep_alive;          // s; 0 means no pings
  time_t time_of_last_send;     // s, wall clock, of the last complete send
  int error;                    // MQTTErrors, sticky once negative
  time_t response_timeout;      // s
  int number_of_timeouts;       // packets sent again because their ack was late
  mqtt_publish_cb publish_response_callback;
  void *publish_response_callback_state;  // passed to the callback; set it after init
  struct {
    uint8_t *mem_start;
    size_t mem_size;
    uint8_t *curr;              // end of the bytes received so far
    size_t curr_sz;             // free bytes after curr
  } recv_buffer;
  struct mqtt_queue mq;
};

// mqtt_client_init binds `client` to a connected non-blocking socket and the
// two buffers (kept, not copied; they must outlive the client). It returns
// MQTT_OK and leaves `error` at MQTT_ERROR_CONNECT_NOT_CALLED, or
// MQTT_ERROR_NULLPTR when the client or a buffer is absent. A null callback
// drops received messages after acknowledging them.
int mqtt_client_init(struct mqtt_client *client, odr_socket_t sockfd, uint8_t *sendbuf,
                     size_t sendbufsz, uint8_t *recvbuf, size_t recvbufsz,
                     mqtt_publish_cb publish_response_callback);

// mqtt_client_connect queues a CONNECT (it leaves with the next service
// call). An absent client identifier is the empty one, which needs the
// clean-session flag. A will topic needs a will message (size may be 0).
// User name and password set their flags themselves; `connect_flags` gives
// clean session and, with a will, its QoS and retain bits. It returns MQTT_OK
// when queued, else the error now stored in the client.
int mqtt_client_connect(struct mqtt_client *client, const char *client_id,
                        const char *will_topic, const void *will_message,
                        size_t will_message_size, const char *user_name, const char *password,
                        uint8_t connect_flags, uint16_t keep_alive);

// mqtt_client_subscribe queues a SUBSCRIBE of one topic with a fresh packet
// identifier. MQTT_OK when queued, else the stored error.
int mqtt_client_subscribe(struct mqtt_client *client, const char *topic_name,
                          int max_qos_level);

// mqtt_client_ping queues a PINGREQ; mqtt_client_ack queues a PUBACK,
// PUBREC, PUBREL or PUBCOMP for `packet_id`. MQTT_OK, else the stored error.
int mqtt_client_ping(struct mqtt_client *client);
int mqtt_client_ack(struct mqtt_client *client, uint8_t control_type, uint16_t packet_id);

// mqtt_client_sync receives and handles everything complete in the receive
// buffer, then sends what is due. It returns MQTT_OK or the error that
// stopped the round (also stored in `error`).
int mqtt_client_sync(struct mqtt_client *client);

// mqtt_tcp_connect resolves `host` and `service` (any family) and connects
// to the first address that answers, trying them in order within one budget
// of `timeout_ms` for all of them, so a broker that drops SYNs cannot hold
// its caller for the system's minutes-long connect time-out. It returns the
// connected socket in non-blocking mode, or ODR_BAD_SOCKET (-1) when no
// address connects in time. The socket never raises SIGPIPE. Name
// resolution comes before that budget and has its own bound,
// VSS_RESOLVE_TIMEOUT_MS.
inline constexpr int MQTT_CONNECT_TIMEOUT_MS = 3000;
odr_socket_t mqtt_tcp_connect(const char *host, const char *service,
                              int timeout_ms = MQTT_CONNECT_TIMEOUT_MS);

// The wall clock in whole seconds: time() unless a test installs its own.
// Not for changing while clients are being serviced.
using mqtt_time_fn = time_t (*)(void);
void mqtt_set_time_source(mqtt_time_fn fn);  // null restores time()
time_t mqtt_time(void);
