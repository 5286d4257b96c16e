// mqtt_client.cc: the send queue, the queueing operations and the service
// call that receives, handles and sends.
#include <cstring>
#include <iterator>

#include "mqtt_int.h"

namespace {

using mqtt_entry = mqtt_queued_packet;

// Entries grow down from mem_end while packet bytes grow up from mem_start. The base is one past
// the oldest entry, so it must never be dereferenced itself.
mqtt_entry *mqtt_queue_base(const mqtt_queue *mq) {
  return reinterpret_cast<mqtt_entry *>(mq->mem_end);
}

// One entry's worth of space is held back from the gap, because recording a packet takes an entry
// as well as its bytes. If an entry took 40 bytes, a gap of 100 would offer writers 60, and a gap
// of 30 would offer 0. Run it after each change to curr or queue_tail.
void mqtt_queue_update_sz(mqtt_queue *mq) {
  const size_t gap = size_t(reinterpret_cast<uint8_t *>(mq->queue_tail) - mq->curr);
  mq->curr_sz = gap >= sizeof(mqtt_entry) ? gap - sizeof(mqtt_entry) : 0;
}

// Completed entries count too: an identifier stays taken until mqtt_queue_compact removes its
// entry, so a late acknowledgement cannot match a newer packet.
bool mqtt_id_is_queued(const mqtt_queue *mq, uint16_t id) {
  const size_t n = mqtt_queue_len(mq);
  for (size_t i = 0; i < n; i++)
    if (mqtt_queue_item(mq, i)->packet_id == id) return true;
  return false;
}

// Writes one packet at the free cursor, reclaiming completed entries once
// when it does not fit, and records it as the newest entry.
template <class Writer>
int mqtt_queue_packet(mqtt_client *c, uint8_t control_type, uint16_t packet_id, Writer write) {
  // Errors are sticky: once client->error is negative, nothing more is queued and callers get the
  // first error back.
  if (c->error < 0) return c->error;
  int rv = write(c->mq.curr, c->mq.curr_sz);
  // A writer returns 0 when the packet does not fit. Compaction moves curr and changes curr_sz, so
  // the second attempt has to read both again.
  if (rv == 0) {
    mqtt_queue_compact(&c->mq);
    rv = write(c->mq.curr, c->mq.curr_sz);
    if (rv == 0) rv = MQTT_ERROR_SEND_BUFFER_IS_FULL;
  }
  if (rv < 0) {
    c->error = rv;
    return rv;
  }
  // Queueing may have compacted, which moves entries, so an entry pointer obtained before this
  // function ran must not be used after it.
  mqtt_entry *e = mqtt_queue_add(&c->mq, size_t(rv));
  e->control_type = control_type;
  e->packet_id = packet_id;
  return MQTT_OK;
}

// Marks the request finished but leaves it in place; its space returns only when a later
// compaction finds it among the leading completed entries. An entry already complete is returned
// as well when an id is given.
mqtt_entry *mqtt_complete(mqtt_queue *mq, uint8_t type, const uint16_t *id) {
  mqtt_entry *e = mqtt_queue_find(mq, type, id);
  if (e != nullptr) e->state = PKT_COMPLETE;
  return e;
}

// One received packet; MQTT_OK or the error that ends the round.
int mqtt_handle_response(mqtt_client *c, const mqtt_response *r) {
  mqtt_queue *mq = &c->mq;
  switch (r->fixed_header.control_type) {
  case MQTT_CONTROL_CONNACK:
    // The CONNECT is completed even when the broker refuses, since any CONNACK answers it. The
    // lookup has no id and so skips finished entries: a second CONNACK is an acknowledgement of
    // something unknown.
    if (!mqtt_complete(mq, MQTT_CONTROL_CONNECT, nullptr)) return MQTT_ERROR_ACK_OF_UNKNOWN;
    switch (r->decoded.connack.return_code) {
    case 0:
      return MQTT_OK;
    case 2:
      return MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED;
    default:
      return MQTT_ERROR_CONNECTION_REFUSED;
    }

  case MQTT_CONTROL_PUBLISH: {
    const mqtt_response_publish &p = r->decoded.publish;
    if (p.qos_level == 1) {
      // The acknowledgement is queued before delivery, so when it cannot be queued the callback
      // does not run. A QoS 1 resend is not filtered and reaches the callback again.
      if (int rv = mqtt_client_ack(c, MQTT_CONTROL_PUBACK, p.packet_id); rv != MQTT_OK) return rv;
    } else if (p.qos_level == 2) {
      // A resend of a message whose PUBREC is still unanswered is the same
      // message. A finished PUBREC only means the broker may use the
      // identifier again, so the new message is delivered.
      const mqtt_entry *rec = mqtt_queue_find(mq, MQTT_CONTROL_PUBREC, &p.packet_id);
      if (rec != nullptr && rec->state != PKT_COMPLETE) return MQTT_OK;
      if (int rv = mqtt_client_ack(c, MQTT_CONTROL_PUBREC, p.packet_id); rv != MQTT_OK) return rv;
    }
    // Topic and message point into the receive buffer, which mqtt_client_recv shifts after this
    // returns, so the callback must copy whatever it wants to keep.
    if (c->publish_response_callback != nullptr)
      c->publish_response_callback(c->publish_response_callback_state, &p);
    return MQTT_OK;
  }

  case MQTT_CONTROL_PUBACK:
    if (!mqtt_complete(mq, MQTT_CONTROL_PUBLISH, &r->decoded.ack.packet_id))
      return MQTT_ERROR_ACK_OF_UNKNOWN;
    return MQTT_OK;

  case MQTT_CONTROL_PUBREC: {
    const uint16_t id = r->decoded.ack.packet_id;
    if (mqtt_queue_find(mq, MQTT_CONTROL_PUBREL, &id)) return MQTT_OK;  // already answered
    // Completing the PUBLISH first lets its space be reclaimed while the PUBREL is written. The
    // PUBREL entry then keeps the identifier reserved until PUBCOMP.
    if (!mqtt_complete(mq, MQTT_CONTROL_PUBLISH, &id)) return MQTT_ERROR_ACK_OF_UNKNOWN;
    return mqtt_client_ack(c, MQTT_CONTROL_PUBREL, id);
  }

  case MQTT_CONTROL_PUBREL: {
    const uint16_t id = r->decoded.ack.packet_id;
    // A repeated PUBREL still finds the finished PUBREC while that entry is queued, and is
    // answered with another PUBCOMP.
    if (!mqtt_complete(mq, MQTT_CONTROL_PUBREC, &id)) return MQTT_ERROR_ACK_OF_UNKNOWN;
    return mqtt_client_ack(c, MQTT_CONTROL_PUBCOMP, id);
  }

  case MQTT_CONTROL_PUBCOMP:
    if (!mqtt_complete(mq, MQTT_CONTROL_PUBREL, &r->decoded.ack.packet_id))
      return MQTT_ERROR_ACK_OF_UNKNOWN;
    return MQTT_OK;

  case MQTT_CONTROL_SUBACK:
    if (!mqtt_complete(mq, MQTT_CONTROL_SUBSCRIBE, &r->decoded.suback.packet_id))
      return MQTT_ERROR_ACK_OF_UNKNOWN;
    // num_return_codes >= 1: the reader refuses a SUBACK without one.
    if (r->decoded.suback.return_codes[0] == 0x80) return MQTT_ERROR_SUBSCRIBE_FAILED;
    return MQTT_OK;

  case MQTT_CONTROL_UNSUBACK:
    if (!mqtt_complete(mq, MQTT_CONTROL_UNSUBSCRIBE, &r->decoded.ack.packet_id))
      return MQTT_ERROR_ACK_OF_UNKNOWN;
    return MQTT_OK;

  case MQTT_CONTROL_PINGRESP:
    if (!mqtt_complete(mq, MQTT_CONTROL_PINGREQ, nullptr)) return MQTT_ERROR_ACK_OF_UNKNOWN;
    return MQTT_OK;

  default:
    return MQTT_ERROR_MALFORMED_RESPONSE;
  }
}

const char *const mqtt_error_names[] = {
    "MQTT_UNKNOWN_ERROR",
    "MQTT_ERROR_NULLPTR",
    "MQTT_ERROR_CONTROL_FORBIDDEN_TYPE",
    "MQTT_ERROR_CONTROL_INVALID_FLAGS",
    "MQTT_ERROR_CONTROL_WRONG_TYPE",
    "MQTT_ERROR_CONNECT_CLIENT_ID_REFUSED",
    "MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE",
    "MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS",
    "MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS",
    "MQTT_ERROR_CONNACK_FORBIDDEN_CODE",
    "MQTT_ERROR_PUBLISH_FORBIDDEN_QOS",
    "MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS",
    "MQTT_ERROR_MALFORMED_RESPONSE",
    "MQTT_ERROR_UNSUBSCRIBE_TOO_MANY_TOPICS",
    "MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE",
    "MQTT_ERROR_CONNECT_NOT_CALLED",
    "MQTT_ERROR_SEND_BUFFER_IS_FULL",
    "MQTT_ERROR_SOCKET_ERROR",
    "MQTT_ERROR_MALFORMED_REQUEST",
    "MQTT_ERROR_RECV_BUFFER_TOO_SMALL",
    "MQTT_ERROR_ACK_OF_UNKNOWN",
    "MQTT_ERROR_NOT_IMPLEMENTED",
    "MQTT_ERROR_CONNECTION_REFUSED",
    "MQTT_ERROR_SUBSCRIBE_FAILED",
    "MQTT_ERROR_CONNECTION_CLOSED",
    "MQTT_ERROR_INITIAL_RECONNECT",
    "MQTT_ERROR_INVALID_REMAINING_LENGTH",
    "MQTT_ERROR_CLEAN_SESSION_IS_REQUIRED",
    "MQTT_ERROR_RECONNECTING",
};
// The table is indexed by distance from INT_MIN, so its order must follow the enum. This catches a
// missing or extra name, but not two swapped ones.
static_assert(std::size(mqtt_error_names) == size_t(MQTT_ERROR_RECONNECTING - INT_MIN + 1));

}  // namespace

const char *mqtt_error_name(int code) {
  if (code > 0) return "MQTT_OK";
  if (code == 0) return "MQTT_ERROR: Buffer too small.";
  // The subtraction is done in 64 bits because it would overflow an int. INT_MIN + 2 gives index
  // 2, while -1 gives 2147483647, far past the table, and gets the unknown name.
  const int64_t index = int64_t(code) - INT_MIN;
  if (index >= int64_t(std::size(mqtt_error_names))) return mqtt_error_names[0];
  return mqtt_error_names[index];
}

// Pointer subtraction counts whole entries, finished ones included.
size_t mqtt_queue_len(const struct mqtt_queue *mq) {
  return size_t(mqtt_queue_base(mq) - mq->queue_tail);
}

// Index 0 is the oldest entry, just below the base, and higher indexes are newer. The caller keeps
// i below mqtt_queue_len.
struct mqtt_queued_packet *mqtt_queue_item(const struct mqtt_queue *mq, size_t i) {
  return mqtt_queue_base(mq) - 1 - i;
}

void mqtt_queue_init(struct mqtt_queue *mq, uint8_t *buf, size_t bufsz) {
  mq->mem_start = buf;
  const uintptr_t lo = reinterpret_cast<uintptr_t>(buf);
  // Only the end is aligned, since entries are laid down from there; packet bytes need no
  // alignment. With an alignment of 8, a 50-byte buffer at address 1003 ends at 1048 instead of
  // 1053, so 45 bytes are used.
  uintptr_t hi = (lo + bufsz) & ~uintptr_t(alignof(mqtt_entry) - 1);
  if (hi < lo) hi = lo;  // smaller than one alignment step: no room at all
  mq->mem_end = buf + (hi - lo);
  mq->curr = buf;
  mq->queue_tail = mqtt_queue_base(mq);
  mqtt_queue_update_sz(mq);
}

struct mqtt_queued_packet *mqtt_queue_add(struct mqtt_queue *mq, size_t nbytes) {
  // The writers only ever write curr_sz bytes, which leaves room for this
  // entry below the lowest one.
  mqtt_entry *e = --mq->queue_tail;
  *e = mqtt_entry{};
  // curr still points at the first byte of the packet just written, so it is stored before being
  // advanced.
  e->start = mq->curr;
  e->size = nbytes;
  e->state = PKT_UNSENT;
  mq->curr += nbytes;
  mqtt_queue_update_sz(mq);
  return e;
}

void mqtt_queue_compact(struct mqtt_queue *mq) {
  const size_t n = mqtt_queue_len(mq);
  size_t done = 0;
  while (done < n && mqtt_queue_item(mq, done)->state == PKT_COMPLETE) done++;
  // Only a leading run can go: one unfinished old entry keeps every later entry in place, finished
  // or not.
  if (done == 0) return;
  mqtt_entry *base = mqtt_queue_base(mq);
  if (done == n) {
    mq->curr = mq->mem_start;
    mq->queue_tail = base;
    mqtt_queue_update_sz(mq);
    return;
  }
  // Packets lie in queue order, so the bytes of the entries that stay run
  // from the first of them to the free cursor.
  uint8_t *from = mqtt_queue_item(mq, done)->start;
  // Take packets of 10, 20 and 30 bytes with only the first complete: delta is 10, 50 bytes move
  // down, the remaining starts go from 10 and 30 to 0 and 10, and curr ends at 50.
  const size_t delta = size_t(from - mq->mem_start);
  memmove(mq->mem_start, from, size_t(mq->curr - from));
  const size_t keep = n - done;
  // The kept entries are the newest, at the lowest addresses, and slide up to the base. Source and
  // destination can overlap, hence memmove.
  memmove(base - keep, base - n, keep * sizeof(mqtt_entry));
  mq->queue_tail = base - keep;
  // The index now refers to the moved entries, so this must follow the queue_tail update.
  for (size_t i = 0; i < keep; i++) mqtt_queue_item(mq, i)->start -= delta;
  mq->curr -= delta;
  mqtt_queue_update_sz(mq);
}

struct mqtt_queued_packet *mqtt_queue_find(const struct mqtt_queue *mq, uint8_t control_type,
                                           const uint16_t *packet_id) {
  const size_t n = mqtt_queue_len(mq);
  // The fallback lets a repeated acknowledgement match a request already finished, instead of
  // being reported as unknown. An unfinished match wins even when it is newer.
  mqtt_entry *finished = nullptr;
  for (size_t i = 0; i < n; i++) {
    mqtt_entry *e = mqtt_queue_item(mq, i);
    if (e->control_type != control_type) continue;
    if (packet_id == nullptr) {
      if (e->state != PKT_COMPLETE) return e;
    } else if (e->packet_id == *packet_id) {
      if (e->state != PKT_COMPLETE) return e;
      if (finished == nullptr) finished = e;
    }
  }
  return finished;
}

uint16_t mqtt_next_packet_id(struct mqtt_client *client) {
  // State 0 would shift to 0 forever, so it is replaced by a non-zero seed. From 163 the first
  // step shifts to 81 and, as the low bit was set, XORs in 0xB400, giving 46161.
  if (client->pid_lfsr == 0) client->pid_lfsr = 163;
  // A Galois shift register of period 65535: it never reaches 0, and one
  // full period visits every other value once.
  for (int i = 0; i < 0xFFFF; i++) {
    const unsigned out = client->pid_lfsr & 1u;
    client->pid_lfsr = uint16_t(client->pid_lfsr >> 1);
    if (out) client->pid_lfsr ^= 0xB400;
    if (!mqtt_id_is_queued(&client->mq, client->pid_lfsr)) return client->pid_lfsr;
  }
  // Reached only when all 65535 identifiers are queued; 0 is no valid identifier, so callers can
  // test for it.
  return 0;
}

int mqtt_client_init(struct mqtt_client *client, odr_socket_t sockfd, uint8_t *sendbuf,
                     size_t sendbufsz, uint8_t *recvbuf, size_t recvbufsz,
                     mqtt_publish_cb publish_response_callback) {
  if (client == nullptr || sendbuf == nullptr || recvbuf == nullptr) return MQTT_ERROR_NULLPTR;
  *client = mqtt_client{};
  // The client was just reset as a whole, which also clears publish_response_callback_state, so a
  // caller sets that after this call.
  client->socketfd = sockfd;
  // This error blocks queueing and sending until mqtt_client_connect clears it.
  client->error = MQTT_ERROR_CONNECT_NOT_CALLED;
  client->response_timeout = MQTT_RESPONSE_TIMEOUT_S;
  client->time_of_last_send = mqtt_time();
  client->publish_response_callback = publish_response_callback;
  client->recv_buffer.mem_start = recvbuf;
  client->recv_buffer.mem_size = recvbufsz;
  client->recv_buffer.curr = recvbuf;
  client->recv_buffer.curr_sz = recvbufsz;
  // Both buffers are borrowed, not copied: they must outlive the client's use of them.
  mqtt_queue_init(&client->mq, sendbuf, sendbufsz);
  return MQTT_OK;
}

int mqtt_client_connect(struct mqtt_client *client, const char *client_id,
                        const char *will_topic, const void *will_message,
                        size_t will_message_size, const char *user_name, const char *password,
                        uint8_t connect_flags, uint16_t keep_alive) {
  if (client == nullptr) return MQTT_ERROR_NULLPTR;
  client->keep_alive = keep_alive;
  // Only the not-yet-connected state is lifted. Any other stored error stays and makes the
  // queueing below return it.
  if (client->error == MQTT_ERROR_CONNECT_NOT_CALLED) client->error = MQTT_OK;
  return mqtt_queue_packet(client, MQTT_CONTROL_CONNECT, 0, [&](uint8_t *buf, size_t sz) {
    return mqtt_write_connect(buf, sz, client_id, will_topic, will_message, will_message_size,
                              user_name, password, connect_flags, keep_alive);
  });
}

int mqtt_client_subscribe(struct mqtt_client *client, const char *topic_name,
                          int max_qos_level) {
  if (client == nullptr) return MQTT_ERROR_NULLPTR;
  const uint16_t id = mqtt_next_packet_id(client);
  if (client->error < 0) return client->error;
  if (id == 0) return client->error = MQTT_ERROR_SEND_BUFFER_IS_FULL;  // every identifier queued
  // A bad argument is also stored in client->error, so it stops later queueing and sending, not
  // just this call.
  if (max_qos_level < 0 || max_qos_level > 2) return client->error = MQTT_ERROR_MALFORMED_REQUEST;
  const uint8_t qos = uint8_t(max_qos_level);
  return mqtt_queue_packet(client, MQTT_CONTROL_SUBSCRIBE, id, [&](uint8_t *buf, size_t sz) {
    return mqtt_write_subscribe(buf, sz, id, &topic_name, &qos, 1);
  });
}

int mqtt_client_ping(struct mqtt_client *client) {
  if (client == nullptr) return MQTT_ERROR_NULLPTR;
  return mqtt_queue_packet(client, MQTT_CONTROL_PINGREQ, 0,
                           [](uint8_t *buf, size_t sz) { return mqtt_write_pingreq(buf, sz); });
}

int mqtt_client_ack(struct mqtt_client *client, uint8_t control_type, uint16_t packet_id) {
  if (client == nullptr) return MQTT_ERROR_NULLPTR;
  return mqtt_queue_packet(client, control_type, packet_id, [&](uint8_t *buf, size_t sz) {
    return mqtt_write_ack(buf, sz, control_type, packet_id);
  });
}

int mqtt_client_recv(struct mqtt_client *client) {
  auto &rb = client->recv_buffer;
  // Each turn handles at most one packet. Packets already buffered are handled on the next turns
  // even when the socket has nothing new.
  for (int handled = 0; handled < MQTT_RECV_MAX_PACKETS; handled++) {
    const long got = mqtt_recv_available(client->socketfd, rb.curr, rb.curr_sz);
    if (got < 0) return client->error = int(got);
    rb.curr += got;
    rb.curr_sz -= size_t(got);

    mqtt_response resp;
    const size_t filled = size_t(rb.curr - rb.mem_start);
    const int used = mqtt_read_packet(&resp, rb.mem_start, filled);
    if (used < 0) return client->error = used;
    if (used == 0) {
      // Packets are always parsed from mem_start, so a full buffer without a whole packet can
      // never complete it.
      if (rb.curr_sz == 0) return client->error = MQTT_ERROR_RECV_BUFFER_TOO_SMALL;
      return MQTT_OK;
    }

    const int rv = mqtt_handle_response(client, &resp);
    // The packet is gone either way; its decoded pointers die here.
    memmove(rb.mem_start, rb.mem_start + used, filled - size_t(used));
    rb.curr -= used;
    rb.curr_sz += size_t(used);
    if (rv != MQTT_OK) return client->error = rv;
  }
  return MQTT_OK;
}

int mqtt_client_send(struct mqtt_client *client) {
  // A full queue does not stop sending: packets recorded before the overflow can still go out.
  if (client->error < 0 && client->error != MQTT_ERROR_SEND_BUFFER_IS_FULL) return client->error;

  const time_t now = mqtt_time();
  bool qos2_in_flight = false;
  // Nothing is added or compacted inside the loop, so the count and the entry pointers stay valid.
  const size_t n = mqtt_queue_len(&client->mq);
  for (size_t i = 0; i < n; i++) {
    mqtt_entry *e = mqtt_queue_item(&client->mq, i);
    bool due = false;
    if (e->state == PKT_UNSENT) {
      // The comparison is strict: with a timeout of 30, a packet sent at 100 is resent from 131
      // on.
      due = true;
    } else if (e->state == PKT_AWAITING_ACK && now - e->time_sent > client->response_timeout) {
      due = true;
      client->number_of_timeouts++;
    }
    // QoS sits in bits 1 and 2 of a PUBLISH's first byte: 0x32 gives 1, 0x34 gives 2. For other
    // types the value means nothing and is not used.
    const int qos = (e->start[0] >> 1) & 3;
    if (e->control_type == MQTT_CONTROL_PUBLISH && e->state != PKT_COMPLETE && qos == 2) {
      // The oldest unfinished QoS 2 PUBLISH holds the slot even when it is not due itself. PUBREC
      // completes it, which lets the next one go.
      if (qos2_in_flight) due = false;  // the broker takes them one at a time
      qos2_in_flight = true;
    }
    if (!due) continue;

    if (int rv = mqtt_send_all(client->socketfd, e->start, e->size); rv != MQTT_OK)
      return client->error = rv;
    client->time_of_last_send = now;
    e->time_sent = now;

    switch (e->control_type) {
    case MQTT_CONTROL_PUBACK:
    case MQTT_CONTROL_PUBCOMP:
    case MQTT_CONTROL_DISCONNECT:
      // No reply follows these packets, so sending them finishes them.
      e->state = PKT_COMPLETE;
      break;
    case MQTT_CONTROL_PUBLISH:
      if (qos == 0) {
        e->state = PKT_COMPLETE;
      } else {
        e->state = PKT_AWAITING_ACK;
        // The bit is set in the queued bytes after the first send, so 0x32 goes out once and then
        // as 0x3A.
        if (qos == 1) e->start[0] |= 0x08;  // any resend is a duplicate
      }
      break;
    case MQTT_CONTROL_CONNECT:
    case MQTT_CONTROL_PUBREC:
    case MQTT_CONTROL_PUBREL:
    case MQTT_CONTROL_SUBSCRIBE:
    case MQTT_CONTROL_UNSUBSCRIBE:
    case MQTT_CONTROL_PINGREQ:
      e->state = PKT_AWAITING_ACK;
      break;
    default:
      return client->error = MQTT_ERROR_MALFORMED_REQUEST;
    }
  }

  // Keep-alive 0 asks the broker for no keep-alive at all, so no pings.
  if (client->keep_alive != 0 && now > client->time_of_last_send + client->keep_alive) {
    if (int rv = mqtt_client_ping(client); rv != MQTT_OK) return client->error = rv;
  }
  return MQTT_OK;
}

int mqtt_client_sync(struct mqtt_client *client) {
  if (client == nullptr) return MQTT_ERROR_NULLPTR;
  // Receiving first lets replies queued while handling packets leave in the same call, and
  // completes acknowledged entries before the resend check looks at them.
  if (int rv = mqtt_client_recv(client); rv != MQTT_OK) return rv;
  return mqtt_client_send(client);
}
