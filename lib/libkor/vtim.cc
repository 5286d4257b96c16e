/*
 * Joins the clock's seconds and microseconds into one double; a failed clock read is fatal.
 */
#include "vtim.h"

#include "odr.h"
#include "vtc_log.h"

double VTIM_now(void) {
  struct odr_timeval tv;
  if (ODR_gettimeofday(&tv, NULL) != 0)
    assert_fail(__func__, __FILE__, __LINE__, "ODR_gettimeofday(&tv, NULL) == 0", 0);
  return static_cast<double>(tv.tv_sec) + 1e-6 * static_cast<double>(tv.tv_usec);
}
