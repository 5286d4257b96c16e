// STUN messages: building and encoding requests, parsing datagrams.

#include <cstdlib>
#include <cstring>
#include <span>

#include "korvane_stun_client_int.h"
#include "odr.h"

namespace {

// Takes one byte off the front of in. When too few bytes are left, this reader and the two wider
// ones return false and leave both in and out as they were.
bool stun_read_u8(std::span<const uint8_t> &in, uint8_t *out) {
  if (in.empty()) return false;
  *out = in[0];
  in = in.subspan(1);
  return true;
}

// The high byte comes first: 1f 90 becomes 0x1f90, which is 8080.
bool stun_read_u16be(std::span<const uint8_t> &in, uint16_t *out) {
  if (in.size() < 2) return false;
  *out = uint16_t(in[0] << 8 | in[1]);
  in = in.subspan(2);
  return true;
}

// Each byte is widened to uint32_t before its shift, since a byte of 0x80 or more shifted by 24
// would overflow a signed int.
bool stun_read_u32be(std::span<const uint8_t> &in, uint32_t *out) {
  if (in.size() < 4) return false;
  *out = uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
  in = in.subspan(4);
  return true;
}

// A cursor over the output buffer; every write checks the room left.
struct stun_writer {
  uint8_t *p;
  size_t len;
  size_t off = 0;
  // Once false it stays false. A later, smaller write may still fit and move off, so the output
  // counts only if this is true at the end.
  bool ok = true;

  void u8(uint8_t v) {
    if (off + 1 > len) {
      ok = false;
      return;
    }
    p[off++] = v;
  }
  void u16(uint16_t v) {
    u8(uint8_t(v >> 8));
    u8(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void bytes(const void *src, size_t n) {
    if (off + n > len) {
      ok = false;
      return;
    }
    memcpy(p + off, src, n);
    off += n;
  }
};

void stun_put_address(stun_writer &w, uint16_t type, const stun_atr_address4 &a) {
  w.u16(type);
  w.u16(8);
  w.u8(a.pad);
  w.u8(a.family);
  w.u16(a.port);
  w.u32(a.addr);
}

void stun_put_string(stun_writer &w, uint16_t type, const stun_atr_string *atr) {
  // Attributes are not padded here, so a string must already be whole words.
  STUNC_ASSERT(atr->size_value % 4 == 0);
  STUNC_ASSERT(atr->size_value <= STUN_MAX_STRING);
  w.u16(type);
  w.u16(atr->size_value);
  w.bytes(atr->value, atr->size_value);
}

// Address values: 8 bytes, IPv4 only.
bool stun_get_address(std::span<const uint8_t> v, stun_atr_address4 *out) {
  if (v.size() != 8) return false;
  // Filled locally, so that out keeps its old value when the family is refused.
  stun_atr_address4 a{};
  if (!stun_read_u8(v, &a.pad) || !stun_read_u8(v, &a.family) || !stun_read_u16be(v, &a.port) ||
      !stun_read_u32be(v, &a.addr))
    return false;
  if (a.family != STUN_FAMILY_IPV4) return false;
  *out = a;
  return true;
}

bool stun_get_string(std::span<const uint8_t> v, stun_atr_string *out) {
  // The largest length that passes both tests is 252, so the terminator lands at index 252 at
  // most. An empty value passes and gives an empty string.
  if (v.size() > 255 || v.size() % 4 != 0) return false;
  memcpy(out->value, v.data(), v.size());
  out->value[v.size()] = '\0';
  out->size_value = uint16_t(v.size());
  return true;
}

bool stun_get_error(std::span<const uint8_t> v, stun_atr_error *out) {
  // The value is two pad bytes, a class, a number and the reason text; error 420 arrives as class
  // 4 and number 20. Once this check passes, the four leading bytes are there, so the results of
  // the reads below can be dropped.
  if (v.size() < 4 || v.size() > 4 + STUN_MAX_REASON) return false;
  uint8_t cls = 0;
  (void)stun_read_u16be(v, &out->pad);
  (void)stun_read_u8(v, &cls);
  (void)stun_read_u8(v, &out->number);
  out->error_class = cls;
  memcpy(out->reason, v.data(), v.size());  // v.size() <= STUN_MAX_REASON here
  out->reason[v.size()] = '\0';
  out->size_reason = uint16_t(v.size());
  return true;
}

bool stun_get_unknown(std::span<const uint8_t> v, stun_atr_unknown *out) {
  // Types take two bytes each, yet only whole words pass, so the count is even. The upper bound
  // keeps the index in the loop below STUN_MAX_UNKNOWN_ATTRIBUTES.
  if (v.size() > 2 * STUN_MAX_UNKNOWN_ATTRIBUTES || v.size() % 4 != 0) return false;
  out->num_attributes = 0;
  while (!v.empty()) {
    (void)stun_read_u16be(v, &out->attr_type[out->num_attributes]);
    out->num_attributes++;
  }
  return true;
}

// Stores one attribute value. 1: stored; 0: skipped (unknown, optional);
// -1: the value breaks its rule or the type must be understood.
int stun_store_attr(uint16_t type, std::span<const uint8_t> v, stun_message *msg) {
  bool ok;
  uint32_t bit;
  // A repeated attribute overwrites the earlier value. A refused one changes no field and sets no
  // bit, because the checks run before anything is stored.
  switch (type) {
    case STUN_ATR_MAPPED_ADDRESS:
      ok = stun_get_address(v, &msg->mapped_address);
      bit = STUN_HAS_MAPPED_ADDRESS;
      break;
    case STUN_ATR_RESPONSE_ADDRESS:
      ok = stun_get_address(v, &msg->response_address);
      bit = STUN_HAS_RESPONSE_ADDRESS;
      break;
    case STUN_ATR_CHANGE_REQUEST:
      ok = v.size() == 4 && stun_read_u32be(v, &msg->change_request.value);
      bit = STUN_HAS_CHANGE_REQUEST;
      break;
    case STUN_ATR_SOURCE_ADDRESS:
      ok = stun_get_address(v, &msg->source_address);
      bit = STUN_HAS_SOURCE_ADDRESS;
      break;
    case STUN_ATR_CHANGED_ADDRESS:
      ok = stun_get_address(v, &msg->changed_address);
      bit = STUN_HAS_CHANGED_ADDRESS;
      break;
    case STUN_ATR_USERNAME:
      ok = stun_get_string(v, &msg->username);
      bit = STUN_HAS_USERNAME;
      break;
    case STUN_ATR_PASSWORD:
      ok = stun_get_string(v, &msg->password);
      bit = STUN_HAS_PASSWORD;
      break;
    case STUN_ATR_MESSAGE_INTEGRITY:
      ok = v.size() == sizeof msg->message_integrity.hash;
      if (ok) memcpy(msg->message_integrity.hash, v.data(), v.size());
      bit = STUN_HAS_MESSAGE_INTEGRITY;
      break;
    case STUN_ATR_ERROR_CODE:
      ok = stun_get_error(v, &msg->error_code);
      bit = STUN_HAS_ERROR_CODE;
      break;
    case STUN_ATR_UNKNOWN_ATTRIBUTES:
      ok = stun_get_unknown(v, &msg->unknown_attributes);
      bit = STUN_HAS_UNKNOWN_ATTRIBUTES;
      break;
    case STUN_ATR_REFLECTED_FROM:
      ok = stun_get_address(v, &msg->reflected_from);
      bit = STUN_HAS_REFLECTED_FROM;
      break;
    case STUN_ATR_XOR_ONLY:
      // Only the presence counts, so a value of any length is accepted and ignored.
      ok = true;
      bit = STUN_HAS_XOR_ONLY;
      break;
    // Two type numbers share one field and one bit; if both occur, the later one stays.
    case STUN_ATR_XOR_MAPPED_ADDRESS_STD:
    case STUN_ATR_XOR_MAPPED_ADDRESS:
      ok = stun_get_address(v, &msg->xor_mapped_address);
      bit = STUN_HAS_XOR_MAPPED_ADDRESS;
      break;
    case STUN_ATR_SERVER_NAME:
      ok = stun_get_string(v, &msg->server_name);
      bit = STUN_HAS_SERVER_NAME;
      break;
    default:
      // Types below 0x8000 must be understood; the others may be ignored.
      return type >= 0x8000 ? 0 : -1;
  }
  if (!ok) return -1;
  msg->attrs |= bit;
  return 1;
}

}  // namespace

void stun_build_request(struct stun_message *msg, const char *username, bool change_port,
                        bool change_ip, uint8_t test_num) {
  // Zeroing clears attrs, so only the bits set below lead to encoded attributes.
  memset(msg, 0, sizeof *msg);
  msg->msg_hdr.msg_type = STUN_BINDING_REQUEST;
  // Only the server that saw the request knows its ID: an unpredictable one
  // keeps anyone else from answering in its name.
  ODR_random(msg->msg_hdr.id.octet, sizeof msg->msg_hdr.id.octet);
  // Replaces one random octet and leaves 15; with 0 all 16 stay random.
  if (test_num != 0) msg->msg_hdr.id.octet[0] = test_num;

  // Set even when both flags are off, so a request without a username has a fixed length: 20 + 4 +
  // 4 = 28 bytes.
  msg->attrs |= STUN_HAS_CHANGE_REQUEST;
  msg->change_request.value =
      (change_ip ? STUN_CHANGE_IP_FLAG : 0) | (change_port ? STUN_CHANGE_PORT_FLAG : 0);

  if (username != nullptr && username[0] != '\0') {
    const size_t n = strlen(username);
    STUNC_ASSERT(n < STUN_MAX_STRING);
    msg->attrs |= STUN_HAS_USERNAME;
    // The copy takes the terminator along, while size_value leaves it out. Whether n is a multiple
    // of four is checked only when stun_put_string encodes it.
    memcpy(msg->username.value, username, n + 1);
    msg->username.size_value = uint16_t(n);
  }
}

// Returns the number of bytes written, or 0 if the attributes did not fit. An attribute without a
// branch here is left out, whatever attrs says.
size_t stun_encodemsg(const struct stun_message *msg, uint8_t *buf, size_t buf_len,
                      const char *password) {
  STUNC_ASSERT(buf_len >= STUN_HDR_LEN);
  stun_writer w{buf, buf_len};
  w.u16(msg->msg_hdr.msg_type);
  // Holds the place of the body length, which is known only after the attributes are written.
  w.u16(0);
  w.bytes(msg->msg_hdr.id.octet, sizeof msg->msg_hdr.id.octet);

  // Ascending order of the presence bits.
  if (msg->attrs & STUN_HAS_MAPPED_ADDRESS)
    stun_put_address(w, STUN_ATR_MAPPED_ADDRESS, msg->mapped_address);
  if (msg->attrs & STUN_HAS_RESPONSE_ADDRESS)
    stun_put_address(w, STUN_ATR_RESPONSE_ADDRESS, msg->response_address);
  if (msg->attrs & STUN_HAS_CHANGE_REQUEST) {
    w.u16(STUN_ATR_CHANGE_REQUEST);
    w.u16(4);
    w.u32(msg->change_request.value);
  }
  if (msg->attrs & STUN_HAS_SOURCE_ADDRESS)
    stun_put_address(w, STUN_ATR_SOURCE_ADDRESS, msg->source_address);
  if (msg->attrs & STUN_HAS_CHANGED_ADDRESS)
    stun_put_address(w, STUN_ATR_CHANGED_ADDRESS, msg->changed_address);
  if (msg->attrs & STUN_HAS_USERNAME) stun_put_string(w, STUN_ATR_USERNAME, &msg->username);
  if (msg->attrs & STUN_HAS_PASSWORD) stun_put_string(w, STUN_ATR_PASSWORD, &msg->password);
  // Message integrity would need the shared secret; this client never has one.
  if (password != nullptr && password[0] != '\0') STUNC_NOTREACHED();

  if (!w.ok) return 0;
  // The length field leaves out the 20 header bytes: a plain request ends at offset 28, so the
  // body is 8 and the field reads 00 08.
  const size_t body_len = w.off - STUN_HDR_LEN;
  buf[2] = uint8_t(body_len >> 8);
  buf[3] = uint8_t(body_len);
  return w.off;
}

// Returns 0 or -1. A failure past the first length check leaves the header and the attributes
// stored so far in msg, with their bits set, so callers must look at the result before the fields.
int stun_parsemsg(const uint8_t *buf, size_t len, struct stun_message *msg) {
  // Must come before the memset: a datagram this short leaves msg untouched.
  if (len < STUN_HDR_LEN) return -1;
  std::span<const uint8_t> in(buf, len);

  memset(msg, 0, sizeof *msg);
  (void)stun_read_u16be(in, &msg->msg_hdr.msg_type);
  (void)stun_read_u16be(in, &msg->msg_hdr.msg_len);
  memcpy(msg->msg_hdr.id.octet, in.data(), sizeof msg->msg_hdr.id.octet);
  in = in.subspan(sizeof msg->msg_hdr.id.octet);
  // The length must match exactly, so trailing bytes are refused as well as a cut datagram.
  if (size_t(msg->msg_hdr.msg_len) + STUN_HDR_LEN != len) return -1;

  // An empty body is valid. Attributes follow one another without padding: one of length 3 has the
  // next type 7 bytes after its own start.
  while (!in.empty()) {
    uint16_t type = 0, atr_len = 0;
    if (!stun_read_u16be(in, &type) || !stun_read_u16be(in, &atr_len)) return -1;
    if (in.size() < atr_len) return -1;
    if (stun_store_attr(type, in.first(atr_len), msg) < 0) return -1;
    in = in.subspan(atr_len);
  }
  return 0;
}
