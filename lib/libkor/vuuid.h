// vuuid.h: band UUIDs, text form to record and comparison.
//
// The record has the RFC 4122 field layout with the multi-byte fields in host
// byte order; it is copied byte for byte into relay headers, and peers compare
// it byte for byte.
#pragma once

#include <cstdint>

struct vuuid_t {
  uint32_t time_low;
  uint16_t time_mid;
  uint16_t time_hi_and_version;
  uint8_t clock_seq_hi_and_reserved;
  uint8_t clock_seq_low;
  uint8_t node[6];
};
static_assert(sizeof(vuuid_t) == 16);

enum : int {
  vuuid_s_ok = 0,              // parsed, variant accepted
  vuuid_s_bad_version = 1,     // parsed, but variant bits 111
  vuuid_s_invalid_string = 2,  // not a UUID text
};

inline constexpr int VUUID_TEXT_LEN = 36;

// VUUID_from_string parses the 36-character text `s` into `u` and stores the
// outcome in `*st` (when given). A null or empty text is fatal. On
// vuuid_s_invalid_string `u` may be partly written.
void VUUID_from_string(const char *s, vuuid_t *u, int *st);
// VUUID_compare orders two records field by field: -1, 0 or 1. A null record
// equals the all-zero record.
int VUUID_compare(const vuuid_t *a, const vuuid_t *b);
