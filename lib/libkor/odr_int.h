// odr_int.h: what the shared part of the OS layer (odr.cc) takes from each
// system's part (posix/odr.cc, win32/odr.cc). Not for callers of the layer.
#pragma once

#include <cstddef>

#if defined(_WIN32)
inline constexpr size_t ODR_PATH_MAX = 260;  // MAX_PATH, terminator included
inline constexpr char ODR_DIR_SEP = '\\';
#else
inline constexpr size_t ODR_PATH_MAX = 1024;
inline constexpr char ODR_DIR_SEP = '/';
#endif

// odr_path_root_len returns the length of the start of `path` (its
// separators already ODR_DIR_SEP) that names no folder to be made, its
// trailing separator included: "/" on POSIX; on Windows a drive (C: or C:\),
// a share (\\server\share\), either of them behind the \\?\ or \\.\ prefix
// (\\?\UNC\server\share\, \\?\C:\), a volume or device behind that prefix,
// or a leading separator. 0 for a relative path.
size_t odr_path_root_len(const char *path);
// odr_mkdir_one creates one directory (mode 0700 where modes exist): 0 when
// it exists afterwards, or -1 with errno set.
int odr_mkdir_one(const char *path);
