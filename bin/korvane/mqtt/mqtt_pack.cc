// mqtt_pack.cc: MQTT 3.1.1 packets written into the send buffer and read
// from the receive buffer, in place.
#include <cstring>
#include <span>

#include "mqtt_int.h"

namespace {

inline constexpr uint8_t MQTT_PROTOCOL_LEVEL = 4;
// Strings carry a 16-bit length prefix, which sets this limit.
inline constexpr size_t MQTT_MAX_STRING_LEN = 0xFFFF;

// The fixed flags of each control type; PUBLISH carries its own (-1).
int mqtt_required_flags(uint8_t type) {
  switch (type) {
  case MQTT_CONTROL_PUBLISH:
    return -1;
  case MQTT_CONTROL_PUBREL:
  case MQTT_CONTROL_SUBSCRIBE:
  case MQTT_CONTROL_UNSUBSCRIBE:
    return 0x2;
  default:
    return 0x0;
  }
}

// Shared by the writer and the reader, so both apply the same rules. Returns 0 when the pair is
// acceptable.
int mqtt_check_type_flags(uint8_t type, uint8_t flags) {
  if (type == 0 || type > MQTT_CONTROL_DISCONNECT) return MQTT_ERROR_CONTROL_FORBIDDEN_TYPE;
  // Flags share a byte with the type, so a wider value would spill into the type bits. The reader
  // masks to four bits and cannot trip this.
  if (flags > 0x0F) return MQTT_ERROR_CONTROL_INVALID_FLAGS;
  const int want = mqtt_required_flags(type);
  if (want >= 0 && flags != want) return MQTT_ERROR_CONTROL_INVALID_FLAGS;
  return 0;
}

// Appends to a buffer whose room the caller has already checked.
struct mqtt_out {
  // The next byte to write. Writers subtract the start of the buffer from it to get the packet
  // length.
  uint8_t *p;
  void u8(uint8_t v) { *p++ = v; }
  void u16(uint16_t v) {
    *p++ = uint8_t(v >> 8);
    *p++ = uint8_t(v);
  }
  void bytes(const void *src, size_t n) {
    // memcpy must not be given a null pointer even for zero bytes, so an empty source skips it.
    if (n) memcpy(p, src, n);
    p += n;
  }
  void str(const char *s, size_t n) {
    // n must fit 16 bits: a larger one would be cut in the prefix while all its bytes were still
    // copied. Callers check this first.
    u16(uint16_t(n));
    bytes(s, n);
  }
};

// Reads a big-endian value and drops it from the front of the span: bytes 01 02 give 258. With
// fewer than two bytes left, neither argument changes.
bool read_u16be(std::span<const uint8_t> &in, uint16_t *out) {
  if (in.size() < 2) return false;
  *out = uint16_t(in[0] << 8 | in[1]);
  in = in.subspan(2);
  return true;
}

}  // namespace

int mqtt_write_fixed_header(uint8_t *buf, size_t bufsz, const struct mqtt_fixed_header *fh) {
  if (fh == nullptr) return MQTT_ERROR_NULLPTR;
  if (int rv = mqtt_check_type_flags(fh->control_type, fh->control_flags); rv < 0) return rv;
  if (fh->remaining_length > MQTT_MAX_REMAINING_LENGTH) return MQTT_ERROR_INVALID_REMAINING_LENGTH;

  // The header is built aside and copied only once the whole packet is known to fit, so a return
  // of 0 leaves the buffer untouched.
  uint8_t hdr[5];
  size_t n = 0;
  hdr[n++] = uint8_t(fh->control_type << 4 | fh->control_flags);
  uint32_t rl = fh->remaining_length;
  // Seven bits go out per byte, lowest first, with the top bit marking that more follow: 321
  // becomes C1 02. Length 0 still needs one byte, hence the do loop.
  do {
    uint8_t b = rl & 0x7F;
    rl >>= 7;
    if (rl) b |= 0x80;
    hdr[n++] = b;
  } while (rl);

  // Both terms are small enough that the sum cannot wrap a size_t.
  if (buf == nullptr || bufsz < n + size_t(fh->remaining_length)) return 0;
  memcpy(buf, hdr, n);
  return int(n);
}

// Works in two passes: the first checks each field and adds up the remaining length, the second
// writes the fields in the same order. The two must stay in step, as the fit check relies on the
// first.
int mqtt_write_connect(uint8_t *buf, size_t bufsz, const char *client_id, const char *will_topic,
                       const void *will_message, size_t will_message_size, const char *user_name,
                       const char *password, uint8_t connect_flags, uint16_t keep_alive) {
  if (client_id == nullptr) client_id = "";
  const size_t cid_len = strlen(client_id);
  if (cid_len == 0 && !(connect_flags & MQTT_CONNECT_CLEAN_SESSION))
    return MQTT_ERROR_CLEAN_SESSION_IS_REQUIRED;

  // The 10 is 6 for the prefixed protocol name, 1 for the level, 1 for the flags and 2 for
  // keep-alive. Client id "abc" alone makes 15, or 17 bytes with the fixed header.
  size_t rl = 10 + 2 + cid_len;  // protocol name, level, flags, keep-alive; client id
  if (cid_len > MQTT_MAX_STRING_LEN) return MQTT_ERROR_MALFORMED_REQUEST;

  uint8_t flags;
  size_t wt_len = 0, user_len = 0, pass_len = 0;
  if (will_topic != nullptr) {
    if (will_message == nullptr) return MQTT_ERROR_CONNECT_NULL_WILL_MESSAGE;
    // Both QoS bits set would mean level 3, which does not exist.
    if ((connect_flags & MQTT_CONNECT_WILL_QOS_MASK) == MQTT_CONNECT_WILL_QOS_MASK)
      return MQTT_ERROR_CONNECT_FORBIDDEN_WILL_QOS;
    wt_len = strlen(will_topic);
    if (wt_len > MQTT_MAX_STRING_LEN || will_message_size > MQTT_MAX_STRING_LEN)
      return MQTT_ERROR_MALFORMED_REQUEST;
    // The will flag follows from having a topic, whether or not the caller set it.
    flags = uint8_t((connect_flags & ~MQTT_CONNECT_RESERVED) | MQTT_CONNECT_WILL_FLAG);
    rl += 2 + wt_len + 2 + will_message_size;
  } else {
    // Without a topic, the caller's will QoS and retain bits are dropped too, as they would
    // describe a will that is not sent.
    flags = connect_flags & (MQTT_CONNECT_USER_NAME | MQTT_CONNECT_PASSWORD |
                             MQTT_CONNECT_CLEAN_SESSION);
  }
  // The user name and password bits are rebuilt from the pointers, so they always agree with the
  // fields written below.
  flags &= uint8_t(~(MQTT_CONNECT_USER_NAME | MQTT_CONNECT_PASSWORD));
  if (user_name != nullptr) {
    user_len = strlen(user_name);
    if (user_len > MQTT_MAX_STRING_LEN) return MQTT_ERROR_MALFORMED_REQUEST;
    flags |= MQTT_CONNECT_USER_NAME;
    rl += 2 + user_len;
  }
  if (password != nullptr) {
    pass_len = strlen(password);
    if (pass_len > MQTT_MAX_STRING_LEN) return MQTT_ERROR_MALFORMED_REQUEST;
    flags |= MQTT_CONNECT_PASSWORD;
    rl += 2 + pass_len;
  }

  // Each string was limited to 65535 bytes above, so the sum easily fits 32 bits.
  const mqtt_fixed_header fh{MQTT_CONTROL_CONNECT, 0, uint32_t(rl)};
  const int hl = mqtt_write_fixed_header(buf, bufsz, &fh);
  // Covers both outcomes: 0 means no room, which makes the queue compact and try again, and a
  // negative code is final.
  if (hl <= 0) return hl;

  mqtt_out o{buf + hl};
  o.str("MQTT", 4);
  o.u8(MQTT_PROTOCOL_LEVEL);
  o.u8(flags);
  o.u16(keep_alive);
  o.str(client_id, cid_len);
  // The broker tells the optional fields apart only by the flags and this fixed order: client id,
  // will topic, will message, user name, password.
  if (will_topic != nullptr) {
    o.str(will_topic, wt_len);
    o.u16(uint16_t(will_message_size));
    o.bytes(will_message, will_message_size);
  }
  if (user_name != nullptr) o.str(user_name, user_len);
  if (password != nullptr) o.str(password, pass_len);
  return int(o.p - buf);
}

int mqtt_write_subscribe(uint8_t *buf, size_t bufsz, uint16_t packet_id,
                         const char *const *topics, const uint8_t *qos, size_t n) {
  // This must come before the loop, since lens has a fixed number of slots.
  if (n > MQTT_SUBSCRIBE_MAX_TOPICS) return MQTT_ERROR_SUBSCRIBE_TOO_MANY_TOPICS;
  if (n == 0 || topics == nullptr || qos == nullptr) return MQTT_ERROR_MALFORMED_REQUEST;
  size_t lens[MQTT_SUBSCRIBE_MAX_TOPICS];
  size_t rl = 2;
  for (size_t i = 0; i < n; i++) {
    if (topics[i] == nullptr || qos[i] > 2) return MQTT_ERROR_MALFORMED_REQUEST;
    lens[i] = strlen(topics[i]);
    if (lens[i] > MQTT_MAX_STRING_LEN) return MQTT_ERROR_MALFORMED_REQUEST;
    // Each topic costs its prefix, its bytes and one QoS byte. A single topic "a/b" gives 2 + 2 +
    // 3 + 1 = 8, so the packet is 10 bytes.
    rl += 2 + lens[i] + 1;
  }

  const mqtt_fixed_header fh{MQTT_CONTROL_SUBSCRIBE, 0x2, uint32_t(rl)};
  const int hl = mqtt_write_fixed_header(buf, bufsz, &fh);
  if (hl <= 0) return hl;

  mqtt_out o{buf + hl};
  o.u16(packet_id);
  for (size_t i = 0; i < n; i++) {
    o.str(topics[i], lens[i]);
    o.u8(qos[i]);
  }
  return int(o.p - buf);
}

int mqtt_write_ack(uint8_t *buf, size_t bufsz, uint8_t control_type, uint16_t packet_id) {
  switch (control_type) {
  case MQTT_CONTROL_PUBACK:
  case MQTT_CONTROL_PUBREC:
  case MQTT_CONTROL_PUBREL:
  case MQTT_CONTROL_PUBCOMP:
    break;
  default:
    return MQTT_ERROR_MALFORMED_REQUEST;
  }
  // The flags come from the shared table, so PUBREL gets 0x2 and starts with 0x62, while PUBACK
  // starts with 0x40.
  const mqtt_fixed_header fh{control_type, uint8_t(mqtt_required_flags(control_type)), 2};
  const int hl = mqtt_write_fixed_header(buf, bufsz, &fh);
  if (hl <= 0) return hl;
  mqtt_out o{buf + hl};
  o.u16(packet_id);
  return int(o.p - buf);
}

int mqtt_write_pingreq(uint8_t *buf, size_t bufsz) {
  // With no body, the header is the whole packet and its length of 2 is the packet length.
  const mqtt_fixed_header fh{MQTT_CONTROL_PINGREQ, 0, 0};
  return mqtt_write_fixed_header(buf, bufsz, &fh);
}

int mqtt_read_fixed_header(struct mqtt_fixed_header *fh, const uint8_t *buf, size_t bufsz) {
  if (fh == nullptr || buf == nullptr) return MQTT_ERROR_NULLPTR;
  if (bufsz < 1) return 0;
  fh->control_type = buf[0] >> 4;
  fh->control_flags = buf[0] & 0x0F;
  // Checked as soon as one byte is there, so a bad first byte fails at once instead of waiting for
  // a length.
  if (int rv = mqtt_check_type_flags(fh->control_type, fh->control_flags); rv < 0) return rv;

  uint32_t rl = 0;
  size_t i = 1;
  // Reverses the writer's encoding: C1 02 gives 65 + (2 << 7) = 321. Running out of bytes midway
  // returns 0, and the next attempt starts again from the first byte.
  for (int shift = 0;; shift += 7, i++) {
    if (i >= bufsz) return 0;
    const uint8_t b = buf[i];
    rl |= uint32_t(b & 0x7F) << shift;
    if (!(b & 0x80)) break;
    if (i == 4) return MQTT_ERROR_INVALID_REMAINING_LENGTH;  // a fifth byte would follow
  }
  const size_t hl = i + 1;
  fh->remaining_length = rl;
  // Subtracting instead of adding hl and rl keeps a huge announced length from overflowing.
  if (bufsz - hl < rl) return 0;  // hl <= bufsz here
  return int(hl);
}

int mqtt_read_packet(struct mqtt_response *resp, const uint8_t *buf, size_t bufsz) {
  if (resp == nullptr) return MQTT_ERROR_NULLPTR;
  const int hl = mqtt_read_fixed_header(&resp->fixed_header, buf, bufsz);
  // On 0 or an error, resp may be partly filled and must not be used.
  if (hl <= 0) return hl;
  const mqtt_fixed_header &fh = resp->fixed_header;
  // The whole packet is in the buffer: hl + remaining_length <= bufsz.
  std::span<const uint8_t> body(buf + hl, fh.remaining_length);
  const size_t rl = fh.remaining_length;

  switch (fh.control_type) {
  case MQTT_CONTROL_CONNACK:
    if (rl != 2) return MQTT_ERROR_MALFORMED_RESPONSE;
    if (body[0] > 1) return MQTT_ERROR_CONNACK_FORBIDDEN_FLAGS;
    if (body[1] > 5) return MQTT_ERROR_CONNACK_FORBIDDEN_CODE;
    resp->decoded.connack.session_present_flag = body[0];
    resp->decoded.connack.return_code = body[1];
    break;

  case MQTT_CONTROL_PUBLISH: {
    mqtt_response_publish &p = resp->decoded.publish;
    if (rl < 4) return MQTT_ERROR_MALFORMED_RESPONSE;
    // In the flag nibble, bit 3 is the duplicate mark, bits 1 and 2 the QoS and bit 0 retain: 0xB
    // reads as duplicate, QoS 1, retained.
    p.dup_flag = (fh.control_flags >> 3) & 1;
    p.qos_level = (fh.control_flags >> 1) & 3;
    p.retain_flag = fh.control_flags & 1;
    uint16_t topic_len = 0;
    // The result needs no check, as the length test above guarantees the two bytes.
    read_u16be(body, &topic_len);
    if (body.size() < topic_len) return MQTT_ERROR_MALFORMED_RESPONSE;
    p.topic_name_size = topic_len;
    // Points into the receive buffer without a terminating zero, so it is usable only together
    // with topic_name_size.
    p.topic_name = body.data();
    body = body.subspan(topic_len);
    // QoS 0 messages carry no identifier on the wire, so the field is set to 0 instead of being
    // left undefined.
    p.packet_id = 0;
    if (p.qos_level > 0 && !read_u16be(body, &p.packet_id)) return MQTT_ERROR_MALFORMED_RESPONSE;
    // Whatever follows the topic and identifier is the message, which may be empty.
    p.application_message = body.data();
    p.application_message_size = body.size();
    break;
  }

  case MQTT_CONTROL_PUBACK:
  case MQTT_CONTROL_PUBREC:
  case MQTT_CONTROL_PUBREL:
  case MQTT_CONTROL_PUBCOMP:
  case MQTT_CONTROL_UNSUBACK:
    if (rl != 2) return MQTT_ERROR_MALFORMED_RESPONSE;
    read_u16be(body, &resp->decoded.ack.packet_id);
    break;

  case MQTT_CONTROL_SUBACK:
    // Two bytes of identifier and at least one return code, which mqtt_handle_response reads
    // without checking the count.
    if (rl < 3) return MQTT_ERROR_MALFORMED_RESPONSE;
    read_u16be(body, &resp->decoded.suback.packet_id);
    resp->decoded.suback.return_codes = body.data();
    resp->decoded.suback.num_return_codes = body.size();
    break;

  case MQTT_CONTROL_PINGRESP:
    if (rl != 0) return MQTT_ERROR_MALFORMED_RESPONSE;
    break;

  default:
    // Types such as SUBSCRIBE or PINGREQ pass the header check but travel only from client to
    // broker.
    return MQTT_ERROR_RESPONSE_INVALID_CONTROL_TYPE;
  }
  // mqtt_client_recv removes exactly this many bytes, so the next packet then starts at the front
  // of the buffer.
  return int(size_t(hl) + rl);
}
