/*
 * Turns UUID text into a record and orders records. Parsing checks the shape of the text character
 * by character before sscanf converts it, and only then fills the record and judges the variant
 * bits. Comparison goes field by field, most significant first, with a null pointer standing for
 * the all-zero record.
 */
#include "vuuid.h"

#include <cstdio>
#include <cstring>

#include "vtc_log.h"

void VUUID_from_string(const char *s, vuuid_t *u, int *st) {
  KOR_ASSERT(s != NULL);
  KOR_ASSERT(*s != '\0');
  int dummy;
  if (st == nullptr) st = &dummy;
  *st = vuuid_s_invalid_string;
  // The length is tested first, which keeps s[8] and the loop below inside the text.
  if (strlen(s) != VUUID_TEXT_LEN || s[8] != '-') return;
  // sscanf would also take blanks and signs; a UUID text is hex digits and
  // dashes in fixed places only.
  for (int i = 0; i < VUUID_TEXT_LEN; i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return;
  }
  unsigned int tl;
  unsigned short tm, th;
  unsigned char csh, csl, n[6];
  // The values are read as numbers, which gives the fields host byte order. The locals have the
  // exact types the conversions require.
  const int got = sscanf(s, "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &tl, &tm, &th,
                         &csh, &csl, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
  if (got != 11) return;
  u->time_low = tl;
  u->time_mid = tm;
  u->time_hi_and_version = th;
  u->clock_seq_hi_and_reserved = csh;
  u->clock_seq_low = csl;
  memcpy(u->node, n, sizeof n);
  // Accepts top bits 0xx, 10x and 110. For example 0xd0 & 0xe0 is 0xc0 and passes, while 0xe0
  // stays 0xe0 and is reported, with the record filled all the same.
  if ((csh & 0x80) == 0x00 || (csh & 0xc0) == 0x80 || (csh & 0xe0) == 0xc0)
    *st = vuuid_s_ok;
  else
    *st = vuuid_s_bad_version;
}

namespace {

bool vuuid_is_nil(const vuuid_t *u) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(u);
  // Looking at raw bytes is sound because the fields add up to the 16 bytes of the record, leaving
  // no padding.
  for (size_t i = 0; i < sizeof *u; i++)
    if (p[i] != 0) return false;
  return true;
}

template <typename T>
int vuuid_cmp(T a, T b) {
  // Compares instead of subtracting, since a 32-bit difference could wrap and give the wrong sign.
  return a < b ? -1 : (a > b ? 1 : 0);
}

}  // namespace

int VUUID_compare(const vuuid_t *a, const vuuid_t *b) {
  if (a == b) return 0;
  if (a == nullptr) return vuuid_is_nil(b) ? 0 : -1;
  if (b == nullptr) return vuuid_is_nil(a) ? 0 : 1;
  if (int r = vuuid_cmp(a->time_low, b->time_low)) return r;
  if (int r = vuuid_cmp(a->time_mid, b->time_mid)) return r;
  if (int r = vuuid_cmp(a->time_hi_and_version, b->time_hi_and_version)) return r;
  if (int r = vuuid_cmp(a->clock_seq_hi_and_reserved, b->clock_seq_hi_and_reserved)) return r;
  if (int r = vuuid_cmp(a->clock_seq_low, b->clock_seq_low)) return r;
  for (int i = 0; i < 6; i++)
    if (int r = vuuid_cmp(a->node[i], b->node[i])) return r;
  return 0;
}
