// vtim.h: wall-clock time as a double.
#pragma once

// VTIM_now returns wall-clock seconds since 1970 (microsecond resolution).
double VTIM_now(void);
